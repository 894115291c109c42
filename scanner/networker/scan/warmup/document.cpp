/*
 * Turns one BSON document into a parent path and an event item, field by field: an absent or null
 * field keeps its default, and the first one of the wrong type ends the decoding with an error
 * that carries the field's name.
 */
#include "scanner/networker/scan/warmup/document.h"

namespace hx::scanner::warmup {

hx::Result<std::pair<std::string, event::Item>> DecodeDocument(
    const hx::mongo::DocumentView& doc) {
  std::pair<std::string, event::Item> out;
  // Succeeds without touching `into` when the key is absent or null, so a missing string stays
  // empty and does not fail the document.
  auto text = [&](const char* key, std::string& into) -> hx::Status {
    auto e = doc.Get(key);
    if (!e || e->IsNull()) return {};
    auto v = e->AsString();
    if (!v) return hx::Fail(hx::wrap(v.error(), key));
    into = std::string(*v);
    return {};
  };
  std::string id, fullpath;
  if (auto st = text("parentpath", out.first); !st) return hx::Fail(st.error());
  if (auto st = text("itemid", id); !st) return hx::Fail(st.error());
  if (auto st = text("fullpath", fullpath); !st) return hx::Fail(st.error());
  out.second.set_item_id(id);
  out.second.set_fullpath(fullpath);
  if (auto e = doc.Get("isdir"); e && !e->IsNull()) {
    auto v = e->AsBool();
    if (!v) return hx::Fail(hx::wrap(v.error(), "isdir"));
    out.second.set_is_dir(*v);
  }
  if (auto e = doc.Get("size"); e && !e->IsNull()) {
    auto v = e->AsInt64();
    if (!v) return hx::Fail(hx::wrap(v.error(), "size"));
    out.second.set_size(static_cast<uint64_t>(*v));
  }
  // Milliseconds, as BSON dates count them: 1700000000123 is stored unchanged.
  if (auto e = doc.Get("modifiedat"); e && !e->IsNull()) {
    auto v = e->AsDateTime();
    if (!v) return hx::Fail(hx::wrap(v.error(), "modifiedat"));
    out.second.set_modified_at(static_cast<uint64_t>(v->millis));
  }
  return out;
}

}  // namespace hx::scanner::warmup
