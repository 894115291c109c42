// scanner/bridge/event_api_record.h: one event API instance record as the networker reads it
// from etcd.
#pragma once

#include <string_view>

#include "pkg/errors/error.h"
#include "scanner/bridge/bridge.h"

namespace hx::scanner::bridge {

// Decodes one instance record: a JSON object whose members "Addr" and "Token" are matched
// without regard to case (a missing member gives an empty text; others are ignored); JSON null
// gives an empty record. kCorrupt when the text is not such a JSON value.
hx::Result<EventApiConnInfo> DecodeEventApiRecord(std::string_view json);

}  // namespace hx::scanner::bridge
