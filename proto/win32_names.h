// proto/win32_names.h: read first by every file of a Windows build that uses generated protocol
// code (a forced include of hx_proto_pb and of the etcd stubs). The schemas have enum values
// named DELETE, which <winnt.h> defines as a macro (an access right), and protobuf's reflection
// has GetMessage, which <winuser.h> turns into GetMessageW: the Windows headers are read here,
// once, and both macros are taken away before any protobuf header is seen.
#pragma once

#include <windows.h>

#undef DELETE
#undef GetMessage
