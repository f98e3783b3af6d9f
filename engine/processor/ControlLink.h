#pragma once
// The control model's view of the processor: an IQPControlProcessor over the
// processor's core. Its calls reach the core only, which never calls the
// control model back. [host] Made once, by the processor's constructor.

#include <memory>

class CQPProcessorCore;
class IQPControlProcessor;

std::unique_ptr<IQPControlProcessor> MakeControlLink(CQPProcessorCore& core);
