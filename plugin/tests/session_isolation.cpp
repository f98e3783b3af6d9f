// The plug-ins these tests load join a session of this program's own.
#include "session_isolation.h"

namespace session_isolation {

} // namespace session_isolation
