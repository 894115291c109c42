/*
 * Takes raw bytes as text, hands them to the parsers of command lines, registry files and service
 * run records, and checks that what a parser accepts survives being written and read again. A
 * registry file or run record that its parser refuses ends the call early, which counts as a good
 * outcome; a failed comparison goes to Check. The registry path goes one step further: it puts the
 * parsed tree behind a store, so that the service record readers run over it too.
 */
#include "os/fuzz/fuzz_inputs.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/fuzzing/invariant.h"
#include "os/registry_tree.h"
#include "os/service_records.h"
#include "os/service_run.h"
#include "os/windows_command_line.h"

namespace hx::os::fuzz {
namespace {

using hx::fuzz::Check;

std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reads `arg` back as the one argument after a program, written by `quote`.
void CheckReadsBack(std::string_view arg, std::string (*quote)(std::string_view),
                    const char* what) {
  // Asking for exactly two entries catches a quoting that splits the argument or loses it: an
  // empty `arg` must come back as read[1] == "", not as a list of one.
  const std::vector<std::string> read = ParseWindowsCommandLine("p.exe " + quote(arg));
  Check(read.size() == 2 && read[0] == "p.exe" && read[1] == arg, what);
}

// A registry store over a tree that was read from a file.
class ParsedStore final : public TreeRegistryStore {
 public:
  explicit ParsedStore(RegistryTree tree) : tree_(std::move(tree)) {}
  hx::Status CheckWritable() override { return {}; }

 protected:
  hx::Result<RegistryTree> Snapshot() override { return tree_; }
  // The change works on a copy that replaces the tree only on success, so a change that fails half
  // way leaves tree_ as it was.
  hx::Status Edit(const std::function<hx::Status(RegistryTree&)>& change) override {
    RegistryTree copy = tree_;
    if (auto changed = change(copy); !changed) return changed;
    tree_ = std::move(copy);
    return {};
  }

 private:
  RegistryTree tree_;
};

}  // namespace

void CommandLine(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = Text(data, size);
  std::vector<std::string> args = ParseWindowsCommandLine(line);
  // The whole line joins as one more argument, so the quotes and blanks that the split consumed go
  // through the quoting as well.
  args.emplace_back(line);
  for (const std::string& arg : args) {
    CheckReadsBack(arg, &QuoteWindowsArg, "QuoteWindowsArg reads back");
    CheckReadsBack(arg, &EncloseWindowsArg, "EncloseWindowsArg reads back");
    CheckReadsBack(arg, &QuoteWindowsArgOnBlank, "QuoteWindowsArgOnBlank reads back");
  }
}

void RegistryFile(const std::uint8_t* data, std::size_t size) {
  auto tree = RegistryTree::Parse(Text(data, size));
  if (!tree) return;
  // The first written text is the reference, not the input, which may spell the same tree
  // differently.
  const std::string text = tree->Serialize();
  auto again = RegistryTree::Parse(text);
  Check(again.has_value() && again->Serialize() == text, "registry file reads back");

  ParsedStore store(std::move(*tree));
  auto names = store.SubKeyNames(kServicesKey, RegistryView::k64);
  if (!names) return;
  const ServiceRecords records(store);
  for (const std::string& name : *names) {
    (void)records.Exists(name);
    (void)records.CommandLine(name);
    (void)records.Environment(name);
    (void)records.MarkedForDelete(name);
  }
}

void ServiceRunRecord(const std::uint8_t* data, std::size_t size) {
  auto run = ParseServiceRun(std::string(Text(data, size)));
  if (!run) return;
  auto again = ParseServiceRun(FormatServiceRun(*run));
  Check(again.has_value() && again->pid == run->pid && again->start_time == run->start_time &&
            again->boot_id == run->boot_id && again->stopping == run->stopping,
        "service run record reads back");
}

}  // namespace hx::os::fuzz
