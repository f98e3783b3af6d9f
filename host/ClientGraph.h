#pragma once
// Stand-in for the client graph: the session server and the engine call it
// under the processing clearance already, so the graph can take its place
// without changing them. It keeps no clients and processes nothing.

#include "lipc/lipc_records_entry.h"

#include <cstdint>

namespace Q3D {

class ClientGraph
{
public:
    ClientGraph() = default;
    ClientGraph(const ClientGraph&) = delete;
    ClientGraph& operator=(const ClientGraph&) = delete;

    void addClient(const LIPC::ClientID&) {}
    void removeClient(const LIPC::ClientID&) {}
    void updateOfflineParameters() {}

    std::int64_t heldTime = -10000000; // block time of a position that stands still
    std::int32_t overflowValue = 0;    // frames waiting beyond the limit
};

} // namespace Q3D
