// The resources of the built velmora_client.exe, read back through the system's own
// resource and version calls.

#include "test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

namespace velmora {
namespace {

#pragma pack(push, 2)
// One entry of an RT_GROUP_ICON resource. Packing to 2 bytes keeps it at the 14 bytes the resource
// data uses; default alignment would pad it to 16, and every entry offset after the first would
// drift.
struct IconGroupEntry {
    BYTE width; // 0 for 256
    BYTE height;
    BYTE colourCount;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytes;
    WORD id;
};
// The group's 6-byte header; exactly `count` entries follow it with no gap.
struct IconGroupHeader {
    WORD reserved;
    WORD type; // 1: icons
    WORD count;
};
#pragma pack(pop)

// Loads the built executable as data only, so its resources can be read without running any of its
// code.
class ResourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _path = test::binaryDirectory() + L"\\velmora_client.exe";
        _module = LoadLibraryExW(_path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(_module, nullptr);
    }
    void TearDown() override
    {
        if (_module != nullptr) {
            FreeLibrary(_module);
        }
    }

    // Returns the raw bytes of a resource, or an empty string when it is absent. LockResource
    // points into the mapped image, which stays valid only while `_module` is loaded, so the bytes
    // are copied out.
    std::string resource(LPCWSTR type, LPCWSTR name) const
    {
        HRSRC found = FindResourceW(_module, name, type);
        if (found == nullptr) {
            return {};
        }
        HGLOBAL loaded = LoadResource(_module, found);
        const auto* data = static_cast<const char*>(LockResource(loaded));
        return std::string(data, SizeofResource(_module, found));
    }

    std::wstring _path;
    HMODULE _module = nullptr;
};

// (size, bits per pixel) of every image in the group, and whether each image's own data
// agrees with its entry.
TEST_F(ResourcesTest, IconGroup101HoldsEverySizeAndDepth)
{
    const std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(101));
    ASSERT_GE(group.size(), sizeof(IconGroupHeader));
    IconGroupHeader header;
    std::memcpy(&header, group.data(), sizeof(header));
    EXPECT_EQ(header.type, 1);
    // Checking the exact size before reading entries keeps every memcpy below in bounds. For
    // example, 10 images need 6 + 10 × 14 = 146 bytes.
    ASSERT_EQ(group.size(), sizeof(IconGroupHeader) + header.count * sizeof(IconGroupEntry));

    std::set<std::tuple<int, int>> images;
    for (WORD i = 0; i < header.count; ++i) {
        IconGroupEntry entry;
        // memcpy rather than a cast, because an entry may sit at an address unaligned for its
        // DWORD.
        std::memcpy(&entry, group.data() + sizeof(header) + i * sizeof(entry), sizeof(entry));
        // A BYTE cannot hold 256, so a width of 0 stands for 256.
        const int size = entry.width == 0 ? 256 : entry.width;
        EXPECT_EQ(entry.width, entry.height);
        images.emplace(size, entry.bitCount);

        const std::string image = resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
        ASSERT_EQ(image.size(), entry.bytes) << "image " << entry.id;
        // The eight-byte PNG signature. `compare` is also false for images shorter than eight
        // bytes, and those then go on to the bitmap size check.
        if (image.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
            EXPECT_EQ(size, 256) << "only the largest image is stored as PNG";
            continue;
        }
        BITMAPINFOHEADER bitmap;
        ASSERT_GE(image.size(), sizeof(bitmap));
        std::memcpy(&bitmap, image.data(), sizeof(bitmap));
        EXPECT_EQ(bitmap.biWidth, size);
        // A 32-pixel image reports a height of 64.
        EXPECT_EQ(bitmap.biHeight, 2 * size); // the colours and the mask
        EXPECT_EQ(bitmap.biBitCount, entry.bitCount);
    }
    // Three sizes at three depths, plus one 256-pixel 32-bit image: 10 in all.
    const std::set<std::tuple<int, int>> expected = {{16, 4}, {32, 4}, {48, 4},  {16, 8},  {32, 8},
                                                     {48, 8}, {16, 32}, {32, 32}, {48, 32}, {256, 32}};
    EXPECT_EQ(images, expected);
    // The set would merge a repeated (size, depth) pair, so the count is compared as well to catch
    // duplicates.
    EXPECT_EQ(header.count, expected.size());
}

TEST_F(ResourcesTest, ManifestAsksForInvokerLevelPerMonitorV2AndWindows10)
{
    const std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    // Each fragment is searched for as plain text, so its quoting and spacing must match exactly,
    // while its place in the manifest does not matter.
    for (const char* text : {"level=\"asInvoker\"", "uiAccess=\"false\"", ">PerMonitorV2</dpiAwareness>",
                             "supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\""}) {
        EXPECT_NE(manifest.find(text), std::string::npos) << text;
    }
}

TEST_F(ResourcesTest, VersionBlockInUsEnglishWithCodePage1252)
{
    DWORD ignored = 0;
    // A size of 0 means the file has no version resource.
    const DWORD size = GetFileVersionInfoSizeW(_path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(_path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root query yields the fixed block. Each MS/LS word pair is (high << 16 | low), so
    // 0x00010002 and 0x00040007 read as 1.2.4.7.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00040007u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00040007u);

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    // Four bytes hold one (language, code page) WORD pair, so exactly one translation is allowed.
    // 0x0409 is US English and 0x04E4 is 1252.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04E4);

    const std::pair<const wchar_t*, const wchar_t*> texts[] = {
        {L"FileVersion", L"1.2.4+7"},        {L"ProductVersion", L"1.2.4+7"},
        {L"FileDescription", L"velmora_client"}, {L"InternalName", L"velmora_client"},
        {L"ProductName", L"velmora_client"}, {L"OriginalFilename", L"velmora_client.exe"},
        {L"CompanyName", L"Velmora"}};
    for (const auto& [name, expected] : texts) {
        // The key is the translation's language and code page as eight hex digits: 0409 and 04e4
        // give 040904e4. The strings must therefore live in the block the translation names.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904e4\\") + name;
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) << query;
        EXPECT_STREQ(value, expected) << query;
    }
}

} // namespace
} // namespace velmora
