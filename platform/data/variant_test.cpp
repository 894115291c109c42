/*
 * Checks variant fields, rows and tables from single typed values up to whole documents. The
 * binary tests pass data through a RawData buffer and compare it with literal byte lists, so any
 * change to the layout shows up as a failed comparison; hand-made buffers then cover input that
 * the writer would not produce. The XML tests do the same with files in a directory of their own.
 * Rows and tables keep an internal cursor that their first, next and remove calls share, so the
 * order of those calls matters in the cursor tests.
 */
#include "platform/data/variant.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/data/exceptions.h"

namespace Nelvor::Data {
namespace {

using Bytes = std::vector<unsigned char>;

// The buffer is allocated with exactly getSize() bytes, so zero bytes remaining after the write
// proves that getSize and write agree on the layout. The expectations are non-fatal, so the bytes
// are still returned and compared after a mismatch.
Bytes writeRow(VariantRow& row) {
  auto data = std::make_shared<RawData>(row.getSize());
  EXPECT_TRUE(row.write(data));
  EXPECT_EQ(data->getRemainingBytes(), 0u);
  return Bytes(data->getRawData(), data->getRawData() + data->getTotalBytes());
}

std::shared_ptr<RawData> bufferOf(const Bytes& bytes) {
  return std::make_shared<RawData>(bytes.data(), bytes.size(), true);
}

// Getters do not convert between types: an unsigned 5 is refused by getInt, and an int 5 by
// getInt64, although the value would fit in both cases.
TEST(VariantFieldTest, TypedGettersRequireTheirOwnAlternative) {
  VariantField empty;
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_THROW(empty.getBool(), Poco::AssertionViolationException);
  VariantField unsignedField(5u);
  EXPECT_THROW(unsignedField.getInt(), Poco::AssertionViolationException);
  VariantField intField(5);
  EXPECT_THROW(intField.getInt64(), Poco::AssertionViolationException);
  EXPECT_EQ(intField.getInt(), 5);
  // A literal has to end up as a string field. By the language's overload rules a const char*
  // converts to bool in preference to std::string, so this line guards the choice of constructor.
  EXPECT_EQ(VariantField("x").getString(), "x");
}

TEST(VariantFieldTest, BinaryFieldsShareTheirBuffer) {
  // The explicit 64-bit argument selects the constructor that takes a size; four bytes are room
  // for the one int written below.
  auto raw = std::make_shared<RawData>(std::uint64_t{4});
  VariantField a(raw);
  VariantField b = a;
  b.getRawData()->writeData(7);
  int value = 0;
  // The write through b moved the shared position to the end, so the buffer is rewound before a
  // can read the 7 from the start.
  a.getRawData()->reset();
  ASSERT_TRUE(a.getRawData()->readData(value));
  EXPECT_EQ(value, 7);
}

// Names compare by byte value, so the empty name comes first and "B" (0x42) precedes "a" (0x61).
// Index and field calls move the same cursor: once the name loop has run off the end, getNextField
// returns null too, and keeps doing so.
TEST(VariantRowTest, IteratesInByteOrderWithOneCursor) {
  VariantRow row;
  for (const char* name : {"ab", "a", "B", ""}) row[name] = VariantField(1);
  std::vector<std::string> names;
  for (const std::string* n = row.getFirstIndex(); n; n = row.getNextIndex()) names.push_back(*n);
  EXPECT_EQ(names, (std::vector<std::string>{"", "B", "a", "ab"}));
  EXPECT_EQ(row.getNextField(), nullptr);
  EXPECT_EQ(row.getNextField(), nullptr);

  // The cursor starts at the empty name, and the three steps take it over "B" and "a" to "ab".
  row.getFirstIndex();
  row.getNextField();
  row.getNextField();
  row.getNextField();  // at "ab", the last entry
  // Removal returns the entry that follows. After the last one there is none, so the result is
  // null although the count dropped from 4 to 3; a second removal with the cursor past the end
  // changes nothing.
  EXPECT_EQ(row.removeCurrentEntry(), nullptr);
  EXPECT_EQ(row.getNumFields(), 3);
  EXPECT_EQ(row.removeCurrentEntry(), nullptr);
  EXPECT_EQ(row.getNumFields(), 3);

  VariantRow copy(row);
  EXPECT_EQ(copy.getNextField(), nullptr);  // a copy starts with an unset cursor
}

TEST(VariantRowTest, IndexingInsertsAnEmptyFieldThatTheBinaryFormIgnores) {
  VariantRow row;
  // Merely naming a key with the index operator creates it. The size stays at 4 bytes, which is
  // the entry count alone, because empty fields are left out of the binary form. Use find or
  // hasField to look without inserting.
  row["a"];
  EXPECT_EQ(row.getNumFields(), 1);
  EXPECT_TRUE(row.hasField("a"));
  EXPECT_EQ(row.getSize(), 4u);
  EXPECT_EQ(row.find("b"), nullptr);
  EXPECT_EQ(row.getNumFields(), 1);
}

TEST(VariantRowTest, GoldenBinaryForm) {
  VariantRow row;
  row["a"] = VariantField(5);
  row["e"];  // empty: not written
  // 18 bytes are 4 for the count, 4 for the name length, 2 for "a" with its terminating zero, 4
  // for the type tag and 4 for the int. The count written is 1, as the empty "e" is not counted
  // either.
  EXPECT_EQ(row.getSize(), 18u);
  EXPECT_EQ(writeRow(row), (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 5, 0, 0, 0}));

  VariantRow all;
  all["b"] = VariantField(true);
  all["d"] = VariantField(0.5);
  all["i"] = VariantField(-2);
  all["l"] = VariantField(std::int64_t{-3});
  all["s"] = VariantField("hi");
  all["u"] = VariantField(std::uint64_t{9});
  all["w"] = VariantField(7u);
  unsigned char payload[] = {0xAA, 0xBB};
  all["z"] = VariantField(std::make_shared<RawData>(payload, 2, true));
  // Numbers are little-endian. Each entry is a name length that includes the terminating zero, the
  // name, a four-byte type tag and the value. A bool takes four bytes, a string repeats the
  // length-and-zero scheme of names ("hi" has length 3), and a binary field has an eight-byte
  // length before its payload.
  Bytes expected = {8, 0, 0, 0,
                    2, 0, 0, 0, 'b', 0, 0, 0, 0, 0, 1, 0, 0, 0,
                    2, 0, 0, 0, 'd', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F,
                    2, 0, 0, 0, 'i', 0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,
                    2, 0, 0, 0, 'l', 0, 4, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    2, 0, 0, 0, 's', 0, 3, 0, 0, 0, 3, 0, 0, 0, 'h', 'i', 0,
                    2, 0, 0, 0, 'u', 0, 5, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0,
                    2, 0, 0, 0, 'w', 0, 6, 0, 0, 0, 7, 0, 0, 0,
                    2, 0, 0, 0, 'z', 0, 7, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB};
  EXPECT_EQ(writeRow(all), expected);

  // Reading the literal bytes instead of the writer's output keeps the reader tied to the layout
  // even if both sides were changed together.
  VariantRow back;
  auto in = bufferOf(expected);
  ASSERT_TRUE(back.read(in));
  EXPECT_EQ(back.getNumFields(), 8);
  EXPECT_TRUE(back["b"].getBool());
  EXPECT_EQ(back["d"].getDouble(), 0.5);
  EXPECT_EQ(back["i"].getInt(), -2);
  EXPECT_EQ(back["l"].getInt64(), -3);
  EXPECT_EQ(back["s"].getString(), "hi");
  EXPECT_EQ(back["u"].getUInt64(), 9u);
  EXPECT_EQ(back["w"].getUInt32(), 7u);
  EXPECT_EQ(back["z"].getRawData()->getTotalBytes(), 2u);
  EXPECT_EQ(back["z"].getRawData()->getRawData()[1], 0xBB);
}

TEST(VariantRowTest, BinaryReaderEdgeCases) {
  // bool stored as 2 reads back false; the later of two equal names wins
  {
    // The first "a" is a bool and the second an int, so the later entry replaces the type as well
    // as the value, and the row ends with one field.
    Bytes bytes = {2, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 2, 0, 0, 0,
                   2, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 9, 0, 0, 0};
    VariantRow row;
    auto in = bufferOf(bytes);
    ASSERT_TRUE(row.read(in));
    EXPECT_EQ(row.getNumFields(), 1);
    EXPECT_EQ(row["a"].getInt(), 9);
  }
  {
    Bytes bytes = {1, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 2, 0, 0, 0};
    VariantRow row;
    auto in = bufferOf(bytes);
    ASSERT_TRUE(row.read(in));
    EXPECT_FALSE(row["a"].getBool());
  }
  // an empty buffer fails
  {
    VariantRow row;
    // Zero bytes cannot hold even the entry count, which makes this a failure and not an empty
    // row.
    auto in = std::make_shared<RawData>(std::uint64_t{0});
    EXPECT_FALSE(row.read(in));
  }
}

// A binary field over an empty buffer is written as length 0 and must read back, with the fields
// after it intact (it used to be refused and silently dropped).
TEST(VariantRowTest, EmptyBinaryFieldRoundTrips) {
  // The entry "b" behind the empty one shows that the reader consumed exactly the eight length
  // bytes and no payload.
  VariantRow row;
  row["a"] = VariantField(std::make_shared<RawData>(std::uint64_t{0}));
  row["b"] = VariantField(3);
  Bytes bytes = writeRow(row);
  VariantRow back;
  auto in = bufferOf(bytes);
  ASSERT_TRUE(back.read(in));
  ASSERT_EQ(back.getNumFields(), 2);
  EXPECT_EQ(back["a"].getRawData()->getTotalBytes(), 0u);
  EXPECT_EQ(back["b"].getInt(), 3);
}

// An unknown type tag has no known size: the field read fails instead of taking the value's
// bytes as the next entry's name.
TEST(VariantRowTest, UnknownTypeTagFailsTheFieldRead) {
  Bytes bytes = {2, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 9, 0, 0, 0, 2, 0, 0, 0, 'b', 0, 1, 0, 0, 0, 1, 0, 0, 0};
  VariantField field;
  // Offset 10 skips the count (4), the name length (4) and "a" with its zero (2), leaving a buffer
  // with only the tag 9.
  auto raw = std::make_shared<RawData>(bytes.data() + 10, 4, true);
  EXPECT_FALSE(field.read(raw));
  EXPECT_TRUE(field.isEmpty());
  VariantRow row;
  auto in = bufferOf(bytes);
  // The row read still reports success: it ends at the first entry whose field fails and keeps
  // what it had before, here nothing. The well-formed "b" after it is not reached.
  EXPECT_TRUE(row.read(in));
  EXPECT_EQ(row.getNumFields(), 0);
}

// A count of two billion entries over a few bytes stops when the buffer is exhausted.
TEST(VariantRowTest, HugeCountStopsAtTheEndOfTheBuffer) {
  // The count bytes are 0x7FFFFFFF, or 2147483647, with a single entry behind them.
  Bytes bytes = {0xFF, 0xFF, 0xFF, 0x7F, 2, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 4, 0, 0, 0};
  VariantRow row;
  auto in = bufferOf(bytes);
  EXPECT_TRUE(row.read(in));
  EXPECT_EQ(row["a"].getInt(), 4);
  VariantTable table;
  Bytes tableBytes = {0xFF, 0xFF, 0xFF, 0x7F, 2, 0, 0, 0, 'r', 0, 0, 0, 0, 0};
  auto tin = bufferOf(tableBytes);
  // A table differs from a row here: running out of data makes its read return false, yet the rows
  // read up to then stay in the table.
  EXPECT_FALSE(table.read(tin));
  EXPECT_TRUE(table.hasRow("r"));
}

TEST(VariantTableTest, BinaryFormAndCursors) {
  VariantTable table;
  // The outer index creates row "S" and the inner one its field, so no addRow is needed first.
  table["S"]["k"] = VariantField("v");
  table.addRow("E");
  table.addRow("S");  // existing row kept
  EXPECT_TRUE(table["S"].hasField("k"));
  table.deleteRow("missing");
  auto data = std::make_shared<RawData>(table.getSize());
  ASSERT_TRUE(table.write(data));
  Bytes bytes(data->getRawData(), data->getRawData() + data->getTotalBytes());
  // A row inside a table is its name followed by the row's own binary form, so the empty "E" is
  // just a count of zero. "E" comes first although "S" was added earlier, because rows are ordered
  // by name too.
  EXPECT_EQ(bytes, (Bytes{2, 0, 0, 0, 2, 0, 0, 0, 'E', 0, 0, 0, 0, 0, 2, 0, 0, 0, 'S', 0, 1, 0, 0,
                          0, 2, 0, 0, 0, 'k', 0, 3, 0, 0, 0, 2, 0, 0, 0, 'v', 0}));
  // Writing left the position at the end of the buffer; without the rewind the read would find no
  // data.
  data->reset();
  VariantTable back;
  ASSERT_TRUE(back.read(data));
  EXPECT_EQ(back["S"]["k"].getString(), "v");
  VariantTable copy(back);
  EXPECT_EQ(copy.getNextRow(), nullptr);
  EXPECT_NE(copy.getFirstRow(), nullptr);

  // A count of zero is a valid, empty table, and reading it drops the rows held before. A buffer
  // without any bytes is an error instead.
  Bytes zero = {0, 0, 0, 0};
  auto zin = bufferOf(zero);
  EXPECT_TRUE(back.read(zin));
  EXPECT_FALSE(back.hasRow("S"));
  auto empty = std::make_shared<RawData>(std::uint64_t{0});
  EXPECT_FALSE(back.read(empty));
}

TEST(VariantTextFormsTest, ToStringAndToHTML) {
  VariantRow row;
  row["Port"] = VariantField(80);
  std::ostringstream text;
  row.toString(text);
  // Name and value are padded to fixed widths, so the trailing blanks are part of the expected
  // text.
  EXPECT_EQ(text.str(), "    [Port           ] = 80                  \n");

  VariantRow three;
  three["a"] = VariantField(1);
  three["b"] = VariantField(0.5);
  three["c"] = VariantField(true);
  std::ostringstream html;
  three.toHTML(html);
  // Striping counts from zero, so the second entry, at index 1, gets the "odd" class. A true bool
  // prints as 1.
  EXPECT_EQ(html.str(),
            "<tr ><td>a</td><td>1</td></tr><tr class = \"odd\" ><td>b</td><td>0.5</td></tr>"
            "<tr ><td>c</td><td>1</td></tr>");
}

// Gives each test a directory named after the process and the test, so that test processes running
// side by side do not touch each other's files. The whole directory goes away in TearDown.
class VariantXmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("variant_xml_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& leaf) { return (dir_ / leaf).string(); }
  void writeText(const std::string& leaf, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before a test reads it.
    std::ofstream(path(leaf)) << text;
  }
  std::string readText(const std::string& leaf) {
    std::ifstream in(path(leaf));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path dir_;
};

TEST_F(VariantXmlTest, RowFileGoldenTextAndRoundTrip) {
  VariantRow row;
  row["big"] = VariantField(1234567.0);
  row["flag"] = VariantField(true);
  row["neg"] = VariantField(std::int64_t{-12});
  row["text"] = VariantField("a<b&c");
  row["void"] = VariantField("");
  // Doubles are written with six significant digits, so 1234567 becomes 1.23457e+06. Markup
  // characters in strings are escaped, and an empty string keeps an empty value element.
  ASSERT_TRUE(row.write(path("row.xml")));
  EXPECT_EQ(readText("row.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<variantrow>\n"
            "\t<rowentry>\n\t\t<name>big</name>\n\t\t<type>double</type>\n\t\t<value>1.23457e+06</value>\n\t</rowentry>\n"
            "\t<rowentry>\n\t\t<name>flag</name>\n\t\t<type>bool</type>\n\t\t<value>1</value>\n\t</rowentry>\n"
            "\t<rowentry>\n\t\t<name>neg</name>\n\t\t<type>int64</type>\n\t\t<value>-12</value>\n\t</rowentry>\n"
            "\t<rowentry>\n\t\t<name>text</name>\n\t\t<type>string</type>\n\t\t<value>a&lt;b&amp;c</value>\n\t</rowentry>\n"
            "\t<rowentry>\n\t\t<name>void</name>\n\t\t<type>string</type>\n\t\t<value></value>\n\t</rowentry>\n"
            "</variantrow>\n");
  // The writer's "double" and "int64" fields read back (they used to be unreadable).
  VariantRow back;
  ASSERT_TRUE(back.read(path("row.xml")));
  // The digits lost in writing do not come back: the file's text means 1234570, not the original
  // 1234567.
  EXPECT_DOUBLE_EQ(back["big"].getDouble(), 1234570.0);
  EXPECT_EQ(back["neg"].getInt64(), -12);
  EXPECT_EQ(back["text"].getString(), "a<b&c");
  EXPECT_EQ(back["void"].getString(), "");
}

// Unsigned texts follow C number syntax: 0x1F is 31, 010 is octal 8, and -1 wraps to the type's
// largest value. Trailing letters turn a uint64 into 0, while an int keeps its leading digits, so
// 12abc gives 12. A missing type element means string.
TEST_F(VariantXmlTest, ValueTextsReadByType) {
  writeText("in.xml",
            "<variantrow>"
            "<rowentry><name>h</name><type>uint32</type><value>0x1F</value></rowentry>"
            "<rowentry><name>o</name><type>uint32</type><value>010</value></rowentry>"
            "<rowentry><name>n</name><type>uint32</type><value>-1</value></rowentry>"
            "<rowentry><name>x</name><type>uint64</type><value>12abc</value></rowentry>"
            "<rowentry><name>m</name><type>uint64</type><value>-1</value></rowentry>"
            "<rowentry><name>i</name><type>int</type><value>12abc</value></rowentry>"
            "<rowentry><name>b</name><type>bool</type><value>2</value></rowentry>"
            "<rowentry><name>s</name><value>plain</value></rowentry>"
            "</variantrow>");
  VariantRow row;
  ASSERT_TRUE(row.read(path("in.xml")));
  EXPECT_EQ(row["h"].getUInt32(), 31u);
  EXPECT_EQ(row["o"].getUInt32(), 8u);
  EXPECT_EQ(row["n"].getUInt32(), 4294967295u);
  EXPECT_EQ(row["x"].getUInt64(), 0u);
  EXPECT_EQ(row["m"].getUInt64(), 18446744073709551615ull);
  EXPECT_EQ(row["i"].getInt(), 12);
  // Unlike the binary reader, which takes a stored 2 as false, the XML reader takes it as true.
  EXPECT_TRUE(row["b"].getBool());
  EXPECT_EQ(row["s"].getString(), "plain");

  writeText("bad.xml", "<variantrow><rowentry><name>z</name><type>float</type><value>1</value></rowentry></variantrow>");
  // An unknown type name fails the whole read, as does a file that does not exist.
  EXPECT_FALSE(row.read(path("bad.xml")));
  EXPECT_FALSE(row.read(path("missing.xml")));
}

TEST_F(VariantXmlTest, TableDocuments) {
  VariantTable table;
  table["r1"]["a"] = VariantField(1);
  table["r2"]["b"] = VariantField("x");
  // The string form holds just the named row and indents with four spaces, where the row file
  // above uses tabs. An unknown name yields an empty root element, not an error.
  EXPECT_EQ(table.toXMLbyName("r2"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<varianttable>\n    <row name=\"r2\">\n"
            "        <rowentry>\n            <name>b</name>\n            <type>string</type>\n"
            "            <value>x</value>\n        </rowentry>\n    </row>\n</varianttable>\n");
  EXPECT_EQ(table.toXMLbyName("none"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<varianttable />\n");
  ASSERT_TRUE(table.write(path("t.xml")));
  VariantTable back;
  ASSERT_TRUE(back.read(path("t.xml")));
  EXPECT_EQ(back["r1"]["a"].getInt(), 1);
  EXPECT_EQ(back["r2"]["b"].getString(), "x");

  writeText("skip.xml", "<varianttable><row><rowentry><name>a</name><type>int</type><value>1</value></rowentry></row>"
                        "<row name=\"k\"/></varianttable>");
  // A row element without a name is skipped without failing the read, and one with a name but no
  // entries still becomes a row.
  ASSERT_TRUE(back.read(path("skip.xml")));
  EXPECT_TRUE(back.hasRow("k"));
  EXPECT_FALSE(back.hasRow(""));
}

TEST_F(VariantXmlTest, BinaryFieldHasNoXmlForm) {
  VariantRow row;
  row["a"] = VariantField(1);
  row["b"] = VariantField(std::make_shared<RawData>(std::uint64_t{1}));
  try {
    row.write(path("bin.xml"));
    // Reached only if write does not throw; FAIL records the failure and returns from the test.
    FAIL();
  } catch (const BadVariantRequest& e) {
    EXPECT_STREQ(e.name(), "Bad Variant Request!");
  }
  // The valid field "a" comes before the binary one, yet no partial file is left, so the error has
  // to be raised before the file is created.
  EXPECT_FALSE(std::filesystem::exists(path("bin.xml")));
}

}  // namespace
}  // namespace Nelvor::Data
