// scanner/fuzz/fuzz_inputs.h: feeds untrusted bytes to the scanner's readers of outside texts.
// Each returns normally for every input: a refused input is an error value, never a crash, a
// hang or an unbounded allocation; a broken round trip ends the process. Shared by the fuzz
// targets and the unit test that replays their kept corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::scanner::fuzz {

// An integer or boolean text of an environment value; the first byte picks the width in bits.
// A number that reads must fit that width and read back from its decimal form.
void ConfigValues(const std::uint8_t* data, std::size_t size);
// An event in the plain JSON form, as the event API takes it: an event that reads must write and
// read back to the same event, and its wire form must decode to it as well.
void PlainJsonEvent(const std::uint8_t* data, std::size_t size);
// A directory's values as read back from the item store: the first byte gives the length of the
// stored batch count (up to 3 bytes), the rest holds the stored batches, "#BT#" between them. A
// damaged value must read as an error, never a crash.
void StoreRecords(const std::uint8_t* data, std::size_t size);
// An external_items document as the warm-up reads it from MongoDB: a document the driver would
// hand over (whole and valid BSON) decodes to an item or to an error naming the field.
void WarmupDocument(const std::uint8_t* data, std::size_t size);
// A value of etcd as the maestro and the networker read it; the first byte picks what the rest
// is: a published network folder (its wire form), a queued network command, or an event API
// instance record. A folder or a command that reads writes and reads back the same.
void EtcdRecords(const std::uint8_t* data, std::size_t size);

}  // namespace hx::scanner::fuzz
