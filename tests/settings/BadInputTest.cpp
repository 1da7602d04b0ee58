// Settings files that are broken: each open fails with a message, and nothing
// crashes or is half-read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/SettingsFixture.h"

namespace {

using namespace settings_test;

// Reads the product's settings file in binary mode, so no line end is changed and a cut at a given
// offset falls on that byte of the file.
std::string ProductText() {
  std::ifstream in(std::string(DRAVEX_BUILD_RESOURCES) + "/" + kModelFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BadInput, OpenFailsWithAMessage) {
  const std::string product = ProductText();
  // Stops the test when the product file is missing or tiny. With empty text, size() - 12 below
  // would wrap to a huge count, and substr would hand back the uncut text.
  ASSERT_GT(product.size(), 1000u);
  struct {
    const char* what;
    std::string text;
    const char* message;
    bool model = false;  // the model's levels are there even though the open failed
  } cases[] = {
      {"empty file", "", "empty"},
      {"not XML", "hello, world", "not a property list"},
      {"unclosed dictionary", "<plist version=\"1.0\"><dict><key>A</key><string>x</string>", "not a property list"},
      {"truncated in the middle", product.substr(0, product.size() / 2), "not a property list"},
      {"truncated near the end", product.substr(0, product.size() - 12), "not a property list"},
      {"a truncated binary list", "bplist00\xd1\x01\x02", "not a property list"},
      {"root is an array", "<plist version=\"1.0\"><array><string>x</string></array></plist>", "root is not a dictionary"},
      {"another model", ModelPlist("").replace(ModelPlist("").find("9100"), 4, "9101"), "no model VID_7A9B&PID_9100"},
      {"model is text", "<plist><dict>" + Key(kModelKey) + Str("x") + "</dict></plist>", "no model"},
      {"no Add-On", ModelPlist(Key("HwDpi") + Str("600"), false), "no \"Add-On\"", true},
      {"Add-On is text", ModelPlist(Key("Add-On") + Str("x") + Key("HwDpi") + Str("600")), "no \"Add-On\"", true},
  };
  // Each round builds a new folder and a new store, so nothing read from one broken file can show
  // up in the next case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempResources res;
    res.Write(c.text);
    Store s;
    // The capture covers Open alone and is taken back straight after it, because gtest allows only
    // one stderr capture at a time.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.Open());
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // Whatever failed, a level read is safe.
    EXPECT_TRUE(s.ReadSettings(0, 24, 300, 2));
    // In the two Add-On rows the model itself is found, so its HwDpi of 600 is read although Open
    // failed. The other rows have no usable model and give 0.
    EXPECT_EQ(s.HwDpi(), c.model ? 600 : 0);
    EXPECT_EQ(s.GetSupportSource(), 0);
  }
}

TEST(BadInput, MissingFolderOrFile) {
  {
    TempResources res;  // an empty folder
    Store s;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.Open());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no ScanInfoVID_7a9b_PID_9100.plist"), std::string::npos);
  }
  TempResources res;
  // The last argument, 1, makes setenv replace a value that is already set, so Open looks in a
  // folder that does not exist.
  setenv("DRAVEX_RESOURCES", (res.Dir() + "/missing").c_str(), 1);
  Store s;
  EXPECT_FALSE(s.Open());
}

// Every truncation of the product's file either opens or fails cleanly.
TEST(BadInput, AnyTruncationOfTheProductFile) {
  const std::string product = ProductText();
  TempResources res;
  // Starts with the empty file and stays below the full size, so the complete file is never among
  // the cuts and each Open has to fail.
  for (std::size_t n = 0; n < product.size(); n += 97) {
    res.Write(product.substr(0, n));
    Store s;
    testing::internal::CaptureStderr();
    bool opened = s.Open();
    // Ends the capture and drops its text; the next round could not start a new one otherwise.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened) << n;
    s.ReadSettings(0, 24, 300, 2);
  }
}

// The resource folder is read at each open.
TEST(BadInput, ReopenTakesTheFolderOfTheMoment) {
  // The same store goes through three folders, so a value kept from an earlier open would show in
  // the 300, 0, 600 sequence.
  Store s;
  {
    TempResources res;
    res.Write(ModelPlist(Key("HwDpi") + Str("300")));
    ASSERT_TRUE(s.Open());
    s.ReadSettings(-1, -1, -1, -1);
    EXPECT_EQ(s.HwDpi(), 300);
  }
  {
    TempResources res;
    res.Write("broken");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.Open());
    testing::internal::GetCapturedStderr();
    s.ReadSettings(-1, -1, -1, -1);
    // The 300 of the first folder must not survive the failed reopen.
    EXPECT_EQ(s.HwDpi(), 0);
  }
  TempResources res;
  res.Write(ModelPlist(Key("HwDpi") + Str("600")));
  ASSERT_TRUE(s.Open());
  s.ReadSettings(-1, -1, -1, -1);
  EXPECT_EQ(s.HwDpi(), 600);
}

TEST(VendorRootKey, NamesADictionaryThatHoldsTheModels) {
  TempResources res;
  res.Write("<plist><dict>" + Key("Vendor") +
            Dict(Key(kModelKey) + Dict(Key("Add-On") + Dict("") + Key("HwDpi") + Str("75"))) + "</dict></plist>");
  Store s;
  // The root is given with its trailing backslash, and the key path checked below has exactly one
  // between Vendor and the model key.
  std::string root = "Vendor\\";
  s.SetVendorRootKey(root.data());
  ASSERT_TRUE(s.Open());
  s.ReadSettings(-1, -1, -1, -1);
  EXPECT_EQ(s.HwDpi(), 75);
  EXPECT_EQ(*s.m_strKeyPath, "Vendor\\VID_7A9B&PID_9100\\Reflection");
  s.CloseRegistry();
  EXPECT_FALSE(s.m_strKeyPath);
  // A second close in a row has to be harmless, since the path is already gone.
  s.CloseRegistry();
  s.SetVendorRootKey(nullptr);
  EXPECT_STREQ(s.m_szVendorRoot, "");
  std::string longKey(300, 'v');
  s.SetVendorRootKey(longKey.data());
  // Of the 300 characters 127 are kept. The file has no dictionary of that name, so the Open below
  // fails.
  EXPECT_EQ(std::string(s.m_szVendorRoot), std::string(127, 'v'));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(s.Open());
  testing::internal::GetCapturedStderr();
}

TEST(Construction, TheStoreStartsCleared) {
  Store s;
  EXPECT_EQ(CRegistry::m_PropSize, 800);
  EXPECT_EQ(s.m_values.size(), 800u);
  // A setting takes two slots per value, one for the number and one for its scale. HwDpi has one
  // value and fills slots 0 and 1, MotorDpi has two and fills 2 to 5, so LineSpace begins at 6.
  // The last offset, 798, leaves two slots up to the total of 800.
  EXPECT_EQ(CRegistry::m_prop[CRegistry::kProp_HwDpi].offset, 0);
  EXPECT_EQ(CRegistry::m_prop[CRegistry::kProp_MotorDpi].offset, 2);
  EXPECT_EQ(CRegistry::m_prop[CRegistry::kProp_LineSpace].offset, 6);
  EXPECT_EQ(CRegistry::m_prop[CRegistry::kProp_ShadingPositionTestLine].offset, 798);
  EXPECT_EQ(s.m_nSide, 2);
  EXPECT_EQ(s.m_nSource, 0);
  EXPECT_FALSE(s.IsSIS96xRevA());
  EXPECT_EQ(s.mUserTest(), &s.m_imgReq);
  EXPECT_EQ(s.MotorDpi()[0], 0);
  EXPECT_EQ(s.m_pModel, nullptr);
  EXPECT_FALSE(s.m_strKeyPath);
  // Eleven 32-bit units with no padding; an added field or a wider type changes the size and fails
  // here.
  EXPECT_EQ(sizeof(tagIMG), 11 * sizeof(int32_t));
}

}  // namespace
