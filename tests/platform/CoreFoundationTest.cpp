// The Core Foundation layer: values, property lists, bundles, preferences.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "CoreFoundation.h"
#include "imaging/Programs.h"

namespace {

// These tests drive the property-list layer from single values up to files: numbers, strings and
// ordered dictionaries, then parsing of XML and binary input, then writing, file modes, bundles
// and preferences. Parse wraps the reader for lists held in memory, BinaryList and Utf16Key build
// small binary ones byte by byte, and Keys exposes the order of entries. A parsed tree is owned by
// the returned reference, and the typed pointers taken from it are valid while that reference
// lives. The file tests share a fixture with a new temporary folder for each.
cf::Ref Parse(const std::string& text, std::string* error = nullptr) {
  // The length is passed along, so zero characters inside a text reach the reader and do not end
  // it.
  return cf::CreatePropertyListFromData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), error);
}

// The names come in the dictionary's own order, unsorted, so comparing the result with a list
// checks order as well as content.
std::vector<std::string> Keys(const cf::Dictionary& d) {
  std::vector<std::string> k;
  for (auto& e : d.Entries()) k.push_back(e.first);
  return k;
}

TEST(CfDictionary, KeepsTheOrderOfFirstSetting) {
  cf::Dictionary d;
  d.SetValue("z", std::make_shared<cf::String>("1"));
  d.SetValue("a", std::make_shared<cf::String>("2"));
  d.SetValue("m", std::make_shared<cf::String>("3"));
  // Setting a name again replaces the value but keeps its place: the order stays z, a, m and not
  // z, m, a.
  d.SetValue("a", std::make_shared<cf::String>("4"));
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(cf::As<cf::String>(d.GetValue("a"))->Text(), "4");
  // Removing the first entry moves the others up, so the lookup of "m" afterwards checks that
  // names still lead to the right values.
  d.RemoveValue("z");
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"a", "m"}));
  EXPECT_EQ(cf::As<cf::String>(d.GetValue("m"))->Text(), "3");
  EXPECT_EQ(d.GetValue("z"), nullptr);
  EXPECT_EQ(d.GetValue("A"), nullptr);  // keys are exact
  // As answers null for a value of another type, which lets callers test type and presence in one
  // step.
  EXPECT_EQ(cf::As<cf::Data>(d.GetValue("m")), nullptr);
}

// A real past the 64-bit range (a settings file may hold one) has the nearest
// integer value, not an undefined one.
TEST(CfNumber, RealsOutsideTheIntegerRangeAreHeldAtItsEnds) {
  // Fractions are cut towards zero, so -3.9 gives -3. The double 9223372036854775808.0 is 2^63,
  // one more than INT64_MAX, and must already be held at the top, while -2^63 fits exactly. NaN is
  // neither above nor below a limit and has its own answer, 0.
  struct Case {
    double real;
    int64_t integer;
  } cases[] = {{3.9, 3},
               {-3.9, -3},
               {1.34977e45, INT64_MAX},
               {-1e300, INT64_MIN},
               {9223372036854775808.0, INT64_MAX},
               {-9223372036854775808.0, INT64_MIN},
               {std::numeric_limits<double>::infinity(), INT64_MAX},
               {std::nan(""), 0}};
  for (const Case& c : cases) EXPECT_EQ(cf::Number(c.real).IntValue(), c.integer) << c.real;
}

TEST(CfString, CopiesAndNumbers) {
  cf::String s("1200dpi");
  // Seven characters and the terminator fill the eight bytes exactly.
  char buf[8];
  EXPECT_TRUE(s.GetCString(buf, sizeof buf));
  EXPECT_STREQ(buf, "1200dpi");
  // One byte too few. The buffer starts with x's to show that a failed copy empties it and leaves
  // no cut-off text.
  char small[7] = "xxxxxx";
  EXPECT_FALSE(s.GetCString(small, sizeof small));
  EXPECT_STREQ(small, "");
  // Reading stops at the first character that is not a digit. A sign or a space in front therefore
  // gives 0, and a number too large for an int is held at INT_MAX.
  EXPECT_EQ(s.LeadingDecimal(), 1200);
  EXPECT_EQ(cf::String("Color").LeadingDecimal(), 0);
  EXPECT_EQ(cf::String("-5").LeadingDecimal(), 0);
  EXPECT_EQ(cf::String(" 5").LeadingDecimal(), 0);
  EXPECT_EQ(cf::String("99999999999").LeadingDecimal(), INT_MAX);
}

TEST(CfPropertyList, ReadsXmlInFileOrderWithEveryType) {
  // The names are deliberately out of alphabetical order, so a reader that sorted them would fail
  // the comparison of keys.
  auto v = Parse(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      "<key>z</key><string>text</string><key>a</key><data>AQID</data><key>m</key><integer>-7</integer>"
      "<key>r</key><real>2.5</real><key>t</key><true/><key>f</key><false/>"
      "<key>arr</key><array><string>x</string><integer>3</integer></array>"
      "<key>d</key><date>2020-01-01T00:00:00Z</date><key>sub</key><dict/></dict></plist>");
  auto* d = cf::As<cf::Dictionary>(v.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Keys(*d), (std::vector<std::string>{"z", "a", "m", "r", "t", "f", "arr", "d", "sub"}));
  ASSERT_TRUE(cf::As<cf::Date>(d->GetValue("d")));
  // Seconds from the start of 2001: 19 years with 4 leap days are 6939 days, and 6939 x 86400 =
  // 599529600.
  EXPECT_DOUBLE_EQ(cf::As<cf::Date>(d->GetValue("d"))->AbsoluteTime(), 599529600.0);
  EXPECT_EQ(cf::As<cf::String>(d->GetValue("z"))->Text(), "text");
  EXPECT_EQ(cf::As<cf::Data>(d->GetValue("a"))->Bytes(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(cf::As<cf::Number>(d->GetValue("m"))->IntValue(), -7);
  EXPECT_DOUBLE_EQ(cf::As<cf::Number>(d->GetValue("r"))->DoubleValue(), 2.5);
  EXPECT_TRUE(cf::As<cf::Boolean>(d->GetValue("t"))->Get());
  EXPECT_FALSE(cf::As<cf::Boolean>(d->GetValue("f"))->Get());
  auto* arr = cf::As<cf::Array>(d->GetValue("arr"));
  // The count must hold before the elements are dereferenced below.
  ASSERT_EQ(arr->Count(), 2u);
  EXPECT_EQ(cf::As<cf::String>(arr->ValueAt(0))->Text(), "x");
  // An index past the end gives null and not an error.
  EXPECT_EQ(arr->ValueAt(2), nullptr);
  EXPECT_EQ(cf::As<cf::Dictionary>(d->GetValue("sub"))->Count(), 0u);
}

TEST(CfPropertyList, ReadsBinary) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "b", plist_new_string("two"));
  plist_dict_set_item(root, "a", plist_new_data("\x01\x02", 2));
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  // The dictionary took ownership of the nodes put into it, so freeing the root frees them too.
  plist_free(root);
  auto v = cf::CreatePropertyListFromData(reinterpret_cast<uint8_t*>(bin), len);
  // The buffer is released before the values are looked at, so the parsed tree has to hold its own
  // copies of text and data.
  free(bin);
  auto* d = cf::As<cf::Dictionary>(v.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(cf::As<cf::String>(d->GetValue("b"))->Text(), "two");
  EXPECT_EQ(cf::As<cf::Data>(d->GetValue("a"))->Length(), 2u);
}

TEST(CfPropertyList, RefusesBrokenInput) {
  std::string deep;
  // Eighty nested arrays are well-formed XML; what is refused is the depth.
  for (int i = 0; i < 80; ++i) deep += "<array>";
  for (int i = 0; i < 80; ++i) deep += "</array>";
  // Cases with a zero character are built with an explicit length, since a plain literal would end
  // at the zero. The "bplist00" case has 11 bytes, too few for the 32-byte trailer of a binary
  // list.
  const std::string cases[] = {
      "",
      "garbage",
      "<plist><dict><key>a</key>",
      "<plist><dict><key>a</key><string>x</dict></plist>",
      std::string("bplist00\0\0\0", 11),
      std::string("<plist><dict><key>a\0b</key><string>c\0d</string></dict></plist>", 62),
      "<plist>" + deep + "</plist>",
  };
  for (auto& text : cases) {
    std::string error;
    EXPECT_EQ(Parse(text, &error), nullptr) << text.substr(0, 40);
    EXPECT_FALSE(error.empty()) << text.substr(0, 40);
  }
  // A null pointer is refused even with a length of 4 beside it.
  EXPECT_EQ(cf::CreatePropertyListFromData(nullptr, 4), nullptr);
}

// A binary property list of the objects (object 0 the top), with one-byte
// offsets and references.
std::string BinaryList(const std::vector<std::string>& objects) {
  std::string b = "bplist00", offsets;
  for (auto& o : objects) {
    // An object's offset is its position before it is appended, so object 0 starts at 8, right
    // after the header. As an offset is one byte here, the lists must stay short.
    offsets += char(b.size());
    b += o;
  }
  const std::size_t table = b.size();
  b += offsets;
  std::string trailer(32, '\0');
  // Bytes 6 and 7 give the width of an offset and of a reference, one byte each. The numbers after
  // them are big-endian and eight bytes long, so setting the last byte, 15 for the object count
  // and 31 for the start of the offset table, is enough. The top object's index stays 0.
  trailer[6] = 1, trailer[7] = 1;
  trailer[15] = char(objects.size());
  trailer[31] = char(table);
  return b + trailer;
}

std::string Utf16Key(const std::u16string& text) {
  // The low four bits hold the count of UTF-16 units, up to 14; 15 would mean that the length
  // follows separately.
  std::string o(1, char(0x60 | text.size()));
  // Units are stored high byte first.
  for (char16_t c : text) o += char(c >> 8), o += char(c & 0xFF);
  return o;
}

// The library asserts on a key with a zero character in it, which would end
// the process: such a file is refused as not a property list.
TEST(CfPropertyList, RefusesABinaryKeyWithAZeroCharacter) {
  // 0x51 marks an ASCII string of one character, here x.
  const std::string value("\x51x", 2);
  // 0xD1 is a dictionary of one entry, followed by the key's reference and then the value's:
  // object 1 and object 2.
  const std::string utf16 = BinaryList({"\xD1\x01\x02", Utf16Key(std::u16string(u"a\0b", 3)), value});
  // Header 8, objects 3 + 7 + 2, offsets 3, trailer 32: 55 bytes. A key cut short at its zero
  // would make the file smaller and the case meaningless.
  EXPECT_EQ(utf16.size(), 55u);
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"UTF-16 key", utf16},
      {"ASCII key", BinaryList({"\xD1\x01\x02", std::string("\x53" "a\0b", 4), value})},
      {"key of a dictionary in an array",
       BinaryList({"\xA2\x02\x01", "\xD1\x03\x02", value, std::string("\x52\0a", 3)})},
      {"key of a dictionary reached twice", BinaryList({"\xA2\x01\x01", "\xD1\x02\x03", Utf16Key(std::u16string(1, u'\0')), value})},
  };
  for (auto& c : cases) {
    std::string error;
    EXPECT_EQ(Parse(c.file, &error), nullptr) << c.what;
    // The text must begin with these words, which shows that the file was turned away with a
    // reason.
    EXPECT_EQ(error.rfind("not a property list", 0), 0u) << c.what << ": " << error;
  }
  // Keys without a zero, in both encodings, read as they stand.
  auto v = Parse(BinaryList({"\xD2\x01\x02\x03\x03", Utf16Key(u"\u00e9t\u00e9"), "\x52no", value}));
  auto* d = cf::As<cf::Dictionary>(v.get());
  ASSERT_NE(d, nullptr);
  // The UTF-16 key comes back as UTF-8, and both entries refer to the same value object, which is
  // allowed.
  EXPECT_EQ(Keys(*d), (std::vector<std::string>{"\u00e9t\u00e9", "no"}));
  EXPECT_EQ(cf::As<cf::String>(d->GetValue("no"))->Text(), "x");
}

// References, offsets and lengths outside the file are refused before any
// key is looked at.
TEST(CfPropertyList, RefusesBinaryListsWhoseReferencesLeaveTheFile) {
  const std::string value("\x51x", 2);
  // In the second case 0xDF says that the count follows, as the one-byte integer 0x7F: 127 entries
  // would need 254 bytes of references. In the third the length is 2^64 - 1, so a check that added
  // it to a position could wrap around and let it through.
  const std::string cases[] = {
      BinaryList({"\xD1\x07\x02", Utf16Key(u"ab"), value}),        // key reference past the objects
      BinaryList({"\xDF\x10\x7F\x01\x02", Utf16Key(u"ab"), value}),  // more entries than bytes
      BinaryList({"\xD1\x01\x02", "\x6F\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", value}),  // key past the end
  };
  for (auto& file : cases) {
    std::string error;
    EXPECT_EQ(Parse(file, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  std::string badOffset = BinaryList({"\xD1\x01\x02", Utf16Key(u"ab"), value});
  // The byte before the 32-byte trailer is the offset of object 2, and the one before that belongs
  // to object 1. 0xF0 is 240, in a file of 53 bytes.
  badOffset[badOffset.size() - 32 - 2] = char(0xF0);  // object 1 starts past the offset table
  EXPECT_EQ(Parse(badOffset), nullptr);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is a writable array because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/dravex-cf-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(TempDir, WritesXmlAtomicallyAndReadsItBack) {
  cf::Dictionary d;
  // The ampersand and angle brackets have to be escaped in XML and come back as they were.
  d.SetValue("name", std::make_shared<cf::String>("Lumafolio & <9100>"));
  d.SetValue("count", std::make_shared<cf::Number>(int64_t(42)));
  d.SetValue("bytes", std::make_shared<cf::Data>(std::vector<uint8_t>{0, 255}));
  auto arr = std::make_shared<cf::Array>();
  arr->Append(std::make_shared<cf::Boolean>(true));
  d.SetValue("list", arr);
  const std::string path = dir + "/out.plist";
  // The target already exists, so this write must replace a file and not just create one.
  std::ofstream(path) << "old contents";
  std::string error;
  ASSERT_TRUE(cf::WritePropertyListFile(d, path, &error)) << error;
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary file left behind
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  // The reference is kept in a variable because back and the values below point into its tree.
  cf::Ref read = cf::CreatePropertyListFromFile(path);
  auto back = cf::As<cf::Dictionary>(read.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Keys(*back), (std::vector<std::string>{"name", "count", "bytes", "list"}));
  EXPECT_EQ(cf::As<cf::String>(back->GetValue("name"))->Text(), "Lumafolio & <9100>");
  EXPECT_EQ(cf::As<cf::Number>(back->GetValue("count"))->IntValue(), 42);
  EXPECT_EQ(cf::As<cf::Data>(back->GetValue("bytes"))->Bytes(), (std::vector<uint8_t>{0, 255}));
  EXPECT_TRUE(cf::As<cf::Boolean>(cf::As<cf::Array>(back->GetValue("list"))->ValueAt(0))->Get());
}

// The UIDs of a parsed tree made binary UIDs: XML has no UID of its own and
// holds each as a dictionary of the one key CF$UID.
void MakeUids(plist_t node) {
  // The tree is changed in place from the children's side: the node passed in is searched but
  // never converted itself, so a top-level UID dictionary would stay one.
  if (plist_get_node_type(node) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
      plist_t item = plist_array_get_item(node, i);
      plist_t uid = plist_get_node_type(item) == PLIST_DICT ? plist_dict_get_item(item, "CF$UID") : nullptr;
      if (uid) {
        uint64_t v = 0;
        plist_get_uint_val(uid, &v);
        // Replacing the item frees the old dictionary and the node uid points at, so the number is
        // read out first.
        plist_array_set_item(node, plist_new_uid(v), i);
      } else {
        MakeUids(item);
      }
    }
  } else if (plist_get_node_type(node) == PLIST_DICT) {
    // The names are gathered before anything is replaced, because replacing a value during the
    // walk would disturb the iterator.
    std::vector<std::string> keys;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
      char* key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, it, &key, &item);
      // A null item marks the end of the walk; until then the key is a fresh allocation that must
      // be freed here.
      if (!item) break;
      keys.push_back(key);
      free(key);
    }
    free(it);
    for (const std::string& key : keys) {
      plist_t item = plist_dict_get_item(node, key.c_str());
      plist_t uid = plist_get_node_type(item) == PLIST_DICT ? plist_dict_get_item(item, "CF$UID") : nullptr;
      if (uid) {
        uint64_t v = 0;
        plist_get_uint_val(uid, &v);
        plist_dict_set_item(node, key.c_str(), plist_new_uid(v));
      } else {
        MakeUids(item);
      }
    }
  }
}

// A file of every value type, as XML and as binary (with real UIDs), loaded
// and saved: the saved file holds what the file held, as plistutil reads
// both. Dates past 32-bit seconds from 2001 (before 1933, after 2069) too.
TEST_F(TempDir, EveryValueTypeSurvivesALoadAndASave) {
  // A missing plistutil fails the test, since it is the independent reader that all comparisons
  // rest on.
  ASSERT_TRUE(testprog::available("plistutil"));
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>"
      "<key>text</key><string>Lumafolio &amp; &lt;9100&gt; \xC3\xA9</string><key>empty</key><string></string>"
      "<key>bytes</key><data>AAEC/w==</data><key>none</key><data></data>"
      "<key>count</key><integer>42</integer><key>negative</key><integer>-7</integer>"
      "<key>largest</key><integer>9223372036854775807</integer>"
      "<key>real</key><real>-2.5</real><key>tiny</key><real>1.25e-300</real>"
      "<key>yes</key><true/><key>no</key><false/>"
      "<key>now</key><date>2024-05-06T07:08:09Z</date><key>epoch</key><date>2001-01-01T00:00:00Z</date>"
      "<key>before 1933</key><date>1900-01-01T00:00:00Z</date><key>after 2069</key><date>2100-06-01T12:34:56Z</date>"
      "<key>1990</key><date>1990-12-31T23:59:59Z</date>"
      "<key>uid</key><dict><key>CF$UID</key><integer>7</integer></dict>"
      "<key>large uid</key><dict><key>CF$UID</key><integer>4294967295</integer></dict>"
      "<key>list</key><array><date>2038-01-19T03:14:08Z</date><dict><key>CF$UID</key><integer>0</integer></dict>"
      "<array/><dict/><integer>0</integer></array>"
      "<key>nested</key><dict><key>when</key><date>1970-01-01T00:00:00Z</date></dict>"
      "</dict>\n</plist>\n";
  const std::string source = dir + "/every.plist", binary = dir + "/every.bin";
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before plistutil opens it.
  std::ofstream(source) << xml;
  {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
    ASSERT_NE(root, nullptr);
    MakeUids(root);
    // Without this check a failed conversion would go unseen, and the binary case would hold plain
    // dictionaries in place of UIDs.
    ASSERT_EQ(plist_get_node_type(plist_dict_get_item(root, "uid")), PLIST_UID);
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    plist_free(root);
    ASSERT_NE(bin, nullptr);
    std::ofstream(binary, std::ios::binary).write(bin, len);
    free(bin);
  }
  // Each file parsed by plistutil, through its binary form (it copies XML to
  // XML as it stands).
  auto asXml = [&](const std::string& path) {
    int st = -1;
    // The intermediate file is overwritten by each call, so its result must be used through the
    // returned text.
    const std::string through = dir + "/through.bin";
    testprog::run({"plistutil", "-i", path, "-f", "bin", "-o", through}, &st);
    EXPECT_EQ(st, 0) << path;
    const std::string text = testprog::run({"plistutil", "-i", through, "-f", "xml", "-o", "-"}, &st);
    EXPECT_EQ(st, 0) << path;
    return text;
  };
  const std::string expected = asXml(source);
  // A comparison of two plistutil outputs proves little if plistutil itself bends early dates, so
  // one of them is looked for in the reference text.
  ASSERT_NE(expected.find("<date>1900-01-01T00:00:00Z</date>"), std::string::npos) << expected;
  // Both inputs have to mean the same before the layer under test touches them; a later difference
  // is then its own.
  EXPECT_EQ(asXml(binary), expected);
  for (const std::string& file : {source, binary}) {
    SCOPED_TRACE(file);
    std::string error;
    const cf::Ref read = cf::CreatePropertyListFromFile(file, &error);
    ASSERT_NE(read, nullptr) << error;
    const auto* d = cf::As<cf::Dictionary>(read.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Count(), 20u);
    const auto *early = cf::As<cf::Date>(d->GetValue("before 1933")),
               *late = cf::As<cf::Date>(d->GetValue("after 2069"));
    ASSERT_TRUE(early && late);
    // 36890 days before 2001 are -3187296000 seconds, and the later date lies 3137229296 seconds
    // after. Both are beyond the 2147483648 that a signed 32-bit count reaches.
    EXPECT_DOUBLE_EQ(early->AbsoluteTime(), -3187296000.0);
    EXPECT_DOUBLE_EQ(late->AbsoluteTime(), 3137229296.0);
    // The XML file has no real UIDs, so the typed check applies to the binary one. 4294967295 is
    // the largest unsigned 32-bit value and would turn to -1 if held signed.
    if (file == binary) {
      const auto* uid = cf::As<cf::UID>(d->GetValue("large uid"));
      ASSERT_TRUE(uid);
      EXPECT_EQ(uid->Get(), 4294967295u);
    }
    const std::string saved = dir + "/saved.plist";
    ASSERT_TRUE(cf::WritePropertyListFile(*read, saved, &error)) << error;
    EXPECT_EQ(asXml(saved), expected);
  }
}

TEST_F(TempDir, AFailedWriteLeavesNothing) {
  cf::Dictionary d;
  std::string error;
  EXPECT_FALSE(cf::WritePropertyListFile(d, dir + "/missing/out.plist", &error));
  EXPECT_FALSE(error.empty());
  // An empty folder shows that neither the missing subfolder nor a temporary file was made.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A file that stands keeps its mode through a write, a new one is its
// owner's alone, and one without a write permission is left as it was
// (for root by its mode alone), its folder writable.
TEST_F(TempDir, AWriteKeepsTheFilesModeAndNeverReplacesAReadOnlyFile) {
  cf::Dictionary d;
  d.SetValue("name", std::make_shared<cf::String>("new"));
  // Under this mask a file created plainly loses all group and other bits, so a 0644 file that is
  // still 0644 after the write had its mode carried over on purpose.
  const mode_t old = umask(077);
  struct Case {
    int mode;  // -1: no file there
    bool written;
    unsigned after;
  };
  for (const Case& k : {Case{-1, true, 0600}, Case{0644, true, 0644}, Case{0640, true, 0640}, Case{0444, false, 0444},
                        Case{0400, false, 0400}}) {
    SCOPED_TRACE(k.mode);
    const std::string path = dir + "/file.plist";
    // Deleting needs write permission on the folder, not on the file, so the read-only file of an
    // earlier case can go too.
    std::filesystem::remove(path);
    struct stat was {};
    if (k.mode >= 0) {
      std::ofstream(path) << "old contents";
      ASSERT_EQ(::chmod(path.c_str(), mode_t(k.mode)), 0);
      ASSERT_EQ(::stat(path.c_str(), &was), 0);
    }
    std::string error;
    EXPECT_EQ(cf::WritePropertyListFile(d, path, &error), k.written) << error;
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    // The mask drops the file-type bits that stat puts in the same field.
    EXPECT_EQ(now.st_mode & 07777, k.after);
    if (k.written) continue;
    // The same inode shows that the file was not swapped for a copy with equal contents and mode.
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    std::ifstream in(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "old contents");
  }
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  umask(old);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary file left behind
}

TEST_F(TempDir, ReadsOnlyRegularFilesOfBoundedSize) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(cf::ReadFileBytes(dir, bytes, 100, &error));  // a folder
  EXPECT_FALSE(cf::ReadFileBytes(dir + "/none", bytes, 100, &error));
  std::ofstream(dir + "/f") << std::string(101, 'x');
  // The limit is inclusive: 101 bytes are too many for 100 and accepted for 101.
  EXPECT_FALSE(cf::ReadFileBytes(dir + "/f", bytes, 100, &error));
  EXPECT_TRUE(cf::ReadFileBytes(dir + "/f", bytes, 101, &error));
  EXPECT_EQ(bytes.size(), 101u);
}

TEST_F(TempDir, BundlesAreResourceFolders) {
  const char* old = getenv("DRAVEX_RESOURCES");
  // The old value is copied because setenv may invalidate the text that getenv returned;
  // afterwards old only tells whether the variable was set.
  std::string saved = old ? old : "";
  setenv("DRAVEX_RESOURCES", dir.c_str(), 1);
  std::ofstream(dir + "/Thing.plist") << "x";
  auto b = cf::Bundle::GetBundleWithIdentifier(cf::kDriverBundleIdentifier);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ResourceFolder(), dir);
  EXPECT_EQ(b->CopyResourcePath("Thing", "plist"), dir + "/Thing.plist");
  EXPECT_EQ(b->CopyResourcePath("Other", "plist"), std::nullopt);
  // A name or type that would lead out of the resource folder yields nothing, like a missing
  // resource.
  EXPECT_EQ(b->CopyResourcePath("../Thing", "plist"), std::nullopt);
  EXPECT_EQ(b->CopyResourcePath("Thing", "plist/.."), std::nullopt);
  EXPECT_EQ(cf::Bundle::GetBundleWithIdentifier("com.example.other"), nullptr);
  unsetenv("DRAVEX_RESOURCES");
  // The folder is looked up again at this call, so a changed environment takes effect without a
  // restart.
  b = cf::Bundle::GetBundleWithIdentifier(cf::kDriverBundleIdentifier);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ResourceFolder(), DRAVEX_BUILD_RESOURCES);  // the build tree's copy
  // When the variable was not set at the start, the unsetenv above has already restored that
  // state.
  if (old) setenv("DRAVEX_RESOURCES", saved.c_str(), 1);
}

TEST_F(TempDir, PreferencesAreOneFilePerDomain) {
  const char* old = getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  cf::Dictionary d;
  d.SetValue("key", std::make_shared<cf::String>("value"));
  ASSERT_TRUE(cf::WritePropertyListFile(d, dir + "/com.example.test.plist"));
  EXPECT_EQ(cf::PreferencesPath("com.example.test"), dir + "/com.example.test.plist");
  auto v = cf::CopyPreferenceValue("key", "com.example.test");
  ASSERT_NE(cf::As<cf::String>(v.get()), nullptr);
  EXPECT_EQ(cf::As<cf::String>(v.get())->Text(), "value");
  // A missing key and a missing domain file both give null, so a caller can't tell them apart.
  EXPECT_EQ(cf::CopyPreferenceValue("other", "com.example.test"), nullptr);
  EXPECT_EQ(cf::CopyPreferenceValue("key", "com.example.none"), nullptr);
  // A domain with a slash in it gets no path, so a preference can't be read from outside the
  // configuration folder.
  EXPECT_EQ(cf::PreferencesPath("../escape"), "");
  EXPECT_EQ(cf::PreferencesPath("a/b"), "");
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
