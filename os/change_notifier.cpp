// os/change_notifier.cpp: the texts of operations and events, the same on every platform.
#include "os/change_notifier.h"

#include <utility>

#include "pkg/quote/quote.h"

namespace hx::os {

std::string ChangeOp::String() const {
  // The table's order, not the bit values, sets the order of the text: 0x18 (kRename and kChmod)
  // gives "RENAME|CHMOD". Bits without an entry add nothing.
  static constexpr std::pair<std::uint32_t, const char*> kOrder[] = {
      {kCreate, "CREATE"},       {kRemove, "REMOVE"},         {kWrite, "WRITE"},
      {kOpen, "OPEN"},           {kRead, "READ"},             {kCloseWrite, "CLOSE_WRITE"},
      {kCloseRead, "CLOSE_READ"}, {kRename, "RENAME"},         {kChmod, "CHMOD"},
  };
  std::string out;
  for (const auto& [bit, text] : kOrder) {
    if ((bits & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += text;
  }
  return out.empty() ? "[no events]" : out;
}

std::string ChangeEvent::String() const {
  std::string op = Op.String();
  // The size test keeps the unsigned subtraction from wrapping. "CREATE" gains 7 blanks; a longer
  // text such as "CREATE|WRITE|RENAME" stays whole and pushes the name right.
  if (op.size() < 13) op.append(13 - op.size(), ' ');
  std::string out = op + " " + Quote(Name);
  if (!renamedFrom.empty()) out += " \u2190 " + Quote(renamedFrom);
  return out;
}

}  // namespace hx::os
