#include "os/win_records.h"

#include <cstring>

#include "pkg/winpath/winpath.h"

namespace hx::os::win {
namespace {

constexpr std::size_t kHeader = 12;  // next-entry offset, action, name length

std::uint32_t ReadU32(std::span<const std::uint8_t> buf, std::size_t at) {
  return static_cast<std::uint32_t>(buf[at]) | static_cast<std::uint32_t>(buf[at + 1]) << 8 |
         static_cast<std::uint32_t>(buf[at + 2]) << 16 | static_cast<std::uint32_t>(buf[at + 3]) << 24;
}

void PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 units (little-endian) to UTF-8, ending at a zero unit; unpaired surrogates become
// U+FFFD.
std::string NameOf(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    return static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  };
  for (std::size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        PutUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    PutUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
  }
  return out;
}

// One backslash between the two, and the result cleaned.
std::string JoinPath(std::string_view dir, std::string_view name) {
  return hx::winpath::Clean(hx::winpath::Join(dir, name));
}

bool Below(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '\\');
}

std::uint64_t NameFlags(const Watch& w, const std::string& name) {
  auto it = w.names.find(name);
  return it == w.names.end() ? 0 : it->second;
}

}  // namespace

std::uint64_t ActionFlag(std::uint32_t action) {
  switch (action) {
    case kActionAdded: return kCreate;
    case kActionRemoved: return kDelete;
    case kActionModified: return kModify;
    case kActionRenamedOldName: return kMovedFrom;
    case kActionRenamedNewName: return kMovedTo;
    default: return 0;
  }
}

std::uint32_t NotifyFilter(std::uint64_t flags) {
  std::uint32_t filter = 0;
  if (flags & kModify) filter |= 0x10;
  if (flags & (kMovedFrom | kMovedTo | kCreate | kDelete)) filter |= 0x1 | 0x2;
  return filter;
}

Op FlagsToOp(std::uint64_t flags) {
  Op op;
  if (flags & (kCreate | kMovedTo)) op.bits |= Op::kCreate;
  if (flags & (kDelete | kDeleteSelf)) op.bits |= Op::kRemove;
  if (flags & kModify) op.bits |= Op::kWrite;
  if (flags & (kMovedFrom | kMoveSelf)) op.bits |= Op::kRename;
  return op;
}

std::shared_ptr<Watch> WatchTable::Find(std::uint32_t volume, std::uint64_t index) const {
  auto v = watches_.find(volume);
  if (v == watches_.end()) return nullptr;
  auto w = v->second.find(index);
  return w == v->second.end() ? nullptr : w->second;
}

void WatchTable::Insert(std::shared_ptr<Watch> w) {
  const auto volume = w->volume;
  const auto index = w->index;
  watches_[volume][index] = std::move(w);
}

void WatchTable::Erase(const Watch& w) {
  auto v = watches_.find(w.volume);
  if (v == watches_.end()) return;
  v->second.erase(w.index);
  if (v->second.empty()) watches_.erase(v);
}

void WatchTable::Rewrite(const std::string& from, const std::string& to) {
  for (auto& [volume, byIndex] : watches_) {
    for (auto& [index, w] : byIndex) {
      if (Below(w->path, from)) w->path = JoinPath(to, w->path.substr(from.size()));
    }
  }
}

std::size_t WatchTable::Size() const {
  std::size_t n = 0;
  for (const auto& [volume, byIndex] : watches_) n += byIndex.size();
  return n;
}

void DecodeRecords(WatchTable& table, Watch& w, std::span<const std::uint8_t> buf, std::uint32_t n,
                   const EventSink& events, const ErrorSink& errors) {
  auto send = [&](const std::string& name, const std::string& from, std::uint64_t flags) {
    if (flags == 0) return;
    events(Event{.Name = name, .Op = FlagsToOp(flags), .renamedFrom = from});
  };
  if (n == 0) {
    errors(hx::Error(hx::kOverflow, "vantrel: queue or buffer overflow"));
    return;
  }
  const std::size_t limit = std::min<std::size_t>(n, buf.size());
  std::size_t offset = 0;
  while (true) {
    if (offset + kHeader > buf.size()) {
      errors(hx::Error(hx::kOverflow,
                       "Windows system assumed buffer larger than it is, events have likely been missed"));
      return;
    }
    const std::uint32_t next = ReadU32(buf, offset);
    const std::uint32_t action = ReadU32(buf, offset + 4);
    const std::uint32_t length = ReadU32(buf, offset + 8);
    const std::size_t nameEnd = std::min<std::size_t>(offset + kHeader + length, buf.size());
    const std::string name = NameOf(buf.subspan(offset + kHeader, nameEnd - (offset + kHeader)));
    const std::string full = JoinPath(w.path, name);
    const std::uint64_t flag = ActionFlag(action);

    std::uint64_t self = 0;
    switch (action) {
      case kActionRemoved: self = kDeleteSelf; break;
      case kActionModified: self = kModify; break;
      case kActionRenamedOldName: w.rename = name; break;
      case kActionRenamedNewName: {
        const std::string old = JoinPath(w.path, w.rename);
        table.Rewrite(old, full);
        if (auto moved = NameFlags(w, w.rename); moved != 0) {
          w.names[name] |= moved;
          w.names.erase(w.rename);
          self = kMoveSelf;
        }
        break;
      }
      default: break;
    }
    if (action != kActionRenamedNewName) send(full, {}, NameFlags(w, name) & self);
    if (action == kActionRemoved) w.names.erase(name);
    if (action == kActionRenamedNewName && !w.rename.empty()) {
      send(full, JoinPath(w.path, w.rename), w.mask & flag);
    } else {
      send(full, {}, w.mask & flag);
    }
    if (action == kActionRenamedNewName) {
      send(JoinPath(w.path, w.rename), {}, NameFlags(w, name) & self);
    }

    if (next == 0) return;
    offset += next;
    if (offset >= limit) {
      errors(hx::Error(hx::kOverflow,
                       "Windows system assumed buffer larger than it is, events have likely been missed"));
      return;
    }
  }
}

void AppendRecord(std::string& buf, std::uint32_t action, const std::u16string& name, bool last) {
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const std::uint32_t length = static_cast<std::uint32_t>(name.size() * 2);
  std::uint32_t size = static_cast<std::uint32_t>(kHeader) + length;
  size = (size + 3) & ~3u;  // records start on 4-byte boundaries
  put(last ? 0 : size);
  put(action);
  put(length);
  for (char16_t u : name) {
    buf += static_cast<char>(u & 0xFF);
    buf += static_cast<char>(u >> 8);
  }
  while ((buf.size() % 4) != 0) buf += '\0';
}

}  // namespace hx::os::win
