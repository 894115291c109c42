// scanner/networker/scan/warmup/document.h: one external_items document as the warm-up reads it.
#pragma once

#include <string>
#include <utility>

#include "pkg/errors/error.h"
#include "pkg/mongo/bson.h"
#include "proto/pb/event.pb.h"

namespace hx::scanner::warmup {

// The parent path and the item of one document; an error for a field of the wrong type.
hx::Result<std::pair<std::string, event::Item>> DecodeDocument(const hx::mongo::DocumentView& doc);

}  // namespace hx::scanner::warmup
