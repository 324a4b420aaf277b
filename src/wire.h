// The wire format as the client's modules name it: the packet types
// (PKT_REFRESH ...), the reply bytes (KEEP_ALIVE, KEYBOARD_REPORT), the key
// codes and the record lengths, all from the wire library's namespace. The
// client's dispatch is its own switch over these names; the packet table
// beside them (PACKETS) is what the servers, tools and tests frame with.
#ifndef VELLITOR_WIRE_H
#define VELLITOR_WIRE_H

#include "vellitor/protocol.h"

namespace vellitor {

using namespace protocol;

}  // namespace vellitor

#endif
