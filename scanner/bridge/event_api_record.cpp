// scanner/bridge/event_api_record.cpp
#include "scanner/bridge/event_api_record.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "pkg/json/depth.h"

namespace hx::scanner::bridge {

namespace {
bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

hx::Result<EventApiConnInfo> DecodeEventApiRecord(std::string_view json) {
  auto doc = hx::json::Parse(json);
  if (doc.is_discarded()) return hx::Fail(kCorrupt, "invalid JSON in event API record");
  EventApiConnInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) {
    return hx::Fail(kCorrupt, "event API record is not a JSON object");
  }
  // An exact match of the member name wins over one that differs in case.
  for (const auto& [field, target] : {std::pair{std::string_view("Addr"), &info.Addr},
                                      std::pair{std::string_view("Token"), &info.Token}}) {
    const nlohmann::json* value = nullptr;
    if (auto it = doc.find(std::string(field)); it != doc.end()) {
      value = &*it;
    } else {
      for (auto it2 = doc.begin(); it2 != doc.end(); ++it2) {
        if (SameLetters(it2.key(), field)) {
          value = &it2.value();
          break;
        }
      }
    }
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) {
      return hx::Fail(kCorrupt, "event API record member " + std::string(field) + " is not a text");
    }
    *target = value->get<std::string>();
  }
  return info;
}

}  // namespace hx::scanner::bridge
