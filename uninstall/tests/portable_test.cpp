// The parts of the uninstaller that need no window system: the spinner's picture and step
// rule, the prefix, the driver-name table and INF head test, and the shape of usable paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "portable/names.h"
#include "portable/spinner_model.h"

using namespace vortaq::uninstall;

namespace {

constexpr uint32_t kFace = 0x00F0F0F0;

SpinnerBitmap Render(int w, int h, int32_t position) {
    SpinnerBitmap b;
    RenderSpinner(b, w, h, position, kFace);
    return b;
}

}  // namespace

TEST(SpinnerPicture, ExamplePixelsAt17x17) {
    struct Case {
        int32_t position;
        int x, y;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 15, 8, GreyPixel(59)},   // sector horizontal
        {0, 8, 1, kFace},            // straight above the centre: outside a horizontal sector
        {256, 12, 4, GreyPixel(84)}, // sector vertical
        {256, 15, 8, kFace},
        {128, 8, 8, GreyPixel(234)}, // next to the centre
        {0, 2, 8, GreyPixel(59)},    // the opposite wedge mirrors the first
    };
    for (const auto& c : cases) {
        const SpinnerBitmap b = Render(17, 17, c.position);
        EXPECT_EQ(b.At(c.x, c.y), c.expected) << "position " << c.position << " pixel " << c.x << "," << c.y;
    }
}

TEST(SpinnerPicture, CornersAreAlwaysBackgroundAndRowsPointIntoThePixels) {
    for (int32_t position = 0; position < 1024; position += 37) {
        const SpinnerBitmap b = Render(17, 17, position);
        for (auto [x, y] : {std::pair{0, 0}, {16, 0}, {0, 16}, {16, 16}}) EXPECT_EQ(b.At(x, y), kFace) << position;
    }
    const SpinnerBitmap b = Render(5, 3, 0);
    ASSERT_EQ(b.Rows.size(), 3u);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(b.Rows[static_cast<size_t>(y)], b.Pixels.data() + y * 5);
}

TEST(SpinnerPicture, GrowingPositionTurnsClockwiseOnTheScreen) {
    // With y downwards, a quarter of a quarter turn moves the sector from the right towards the bottom.
    const SpinnerBitmap start = Render(17, 17, 0);
    const SpinnerBitmap later = Render(17, 17, 200);
    EXPECT_EQ(start.At(12, 14), kFace);  // below right, off the horizontal sector
    EXPECT_NE(later.At(12, 14), kFace);  // now covered
    EXPECT_EQ(start.At(12, 3), kFace);   // above right: off before and after
    EXPECT_EQ(later.At(12, 3), kFace);
}

TEST(SpinnerPicture, ZeroSizeDrawsNothingAndEvenSizesHaveACentre) {
    SpinnerBitmap b = Render(17, 17, 0);
    const auto before = b.Pixels;
    RenderSpinner(b, 0, 17, 300, 0);
    RenderSpinner(b, 17, 0, 300, 0);
    EXPECT_EQ(b.Pixels, before);
    EXPECT_EQ(b.Width, 17);

    // At 16 x 16 the pixel (8, 8) is the exact centre: full brightness, whatever the angle.
    for (int32_t position : {0, 100, 700}) EXPECT_EQ(Render(16, 16, position).At(8, 8), GreyPixel(255));
}

TEST(SpinnerStep, PositionWrapsAndMessagesPassWhenTheRemainderChanges) {
    struct Case {
        int32_t from, step, to;
        bool messages;
    };
    const Case cases[] = {
        {1023, 1, 0, true},  {0, 1, 1, true},      {63, 1, 64, true}, {5, 64, 69, false},
        {1000, 64, 40, false}, {0, 0, 0, false},   {10, 1024, 10, false}, {0, -1, -1, true},
    };
    for (const auto& c : cases) {
        SpinnerModel m;
        m.Position = c.from;
        EXPECT_EQ(m.Advance(c.step), c.messages) << c.from << "+" << c.step;
        EXPECT_EQ(m.Position, c.to) << c.from << "+" << c.step;
    }
    SpinnerModel m;
    m.Position = 1023;
    m.Advance(INT32_MAX);  // the sum does not overflow
    EXPECT_EQ(m.Position, 1022);
}

TEST(Prefix, ComesFromTheProgramFileName) {
    struct Case {
        const wchar_t* path;
        const wchar_t* prefix;
    };
    const Case cases[] = {
        {L"C:\\Program Files\\x\\uninstall.exe", L"Ostrel"},
        {L"UNINSTALL.EXE", L"Ostrel"},
        {L"C:\\x\\setup.exe", L"Ostrel"},
        {L"C:\\x\\AbcUninstall.exe", L"Abc"},
        {L"C:\\x\\abcUNINSTALL.EXE", L"abc"},
        {L"C:\\Uninstall.exe.dir\\DefUninstall.exe", L"Def"},  // the folder does not count
        {L"C:\\x\\XyUninstall.exeUninstall.exe", L"Xy"},       // the first occurrence
        {L"C:\\x\\Uninstaller.exe", L"Ostrel"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrefixFromProgramPath(c.path), c.prefix) << std::wstring(c.path).size();
}

TEST(PackageRecords, SplitAtTheFirstComma) {
    EXPECT_EQ(SplitPackageRecord(L"Pkg,C:\\A").name, L"Pkg");
    EXPECT_EQ(SplitPackageRecord(L"Pkg,C:\\A").folder, L"C:\\A");
    EXPECT_EQ(SplitPackageRecord(L"Pkg,C:\\A,B").folder, L"C:\\A,B");
    EXPECT_EQ(SplitPackageRecord(L"C:\\NoComma").name, L"");
    EXPECT_EQ(SplitPackageRecord(L"C:\\NoComma").folder, L"C:\\NoComma");
}

TEST(DriverNames, TableHoldsTheSystemsAndThirdPartyNames) {
    const DriverNameTable t = DriverNameTable::Default();
    auto has = [](const std::vector<std::wstring>& list, const wchar_t* name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    EXPECT_TRUE(has(t.dll, L"VORTAQ.DLL"));
    for (const wchar_t* n : {L"FTDIBUS.SYS", L"FTSENUM.SYS", L"FTSER2K.SYS", L"FTSERIAL.SYS"}) EXPECT_TRUE(has(t.sys, n));
    for (const wchar_t* n : {L"FTCOMMS.VXD", L"FTSENUM.VXD", L"FTSERMOU.VXD"}) EXPECT_TRUE(has(t.vxd, n));
    for (const wchar_t* n : {L"FTSERUI.DLL", L"FTSERUI2.DLL"}) EXPECT_TRUE(has(t.dll, n));
    EXPECT_TRUE(has(t.exe, L"FTDIUNIN.EXE"));
    // Every name sits on the list of its own extension, upper-cased.
    for (const auto* list : {&t.sys, &t.vxd, &t.dll, &t.exe, &t.inf})
        for (const auto& name : *list) EXPECT_EQ(name, AsciiUpper(name));
    for (const auto& n : t.sys) EXPECT_EQ(ExtractFileExt(n), L".SYS");
    for (const auto& n : t.inf) EXPECT_EQ(ExtractFileExt(n), L".INF");
}

TEST(DriverNames, ChoiceByExtensionAndName) {
    const DriverNameTable t = DriverNameTable::Default();
    struct Case {
        const wchar_t* ext;
        const wchar_t* name;
        bool chosen;
    };
    const Case cases[] = {
        {L".SYS", L"FTDIBUS.SYS", true},
        {L".DLL", L"VORTAQ.DLL", true},
        {L".DLL", L"FTDIBUS.SYS", false},    // a listed name under another extension's list
        {L".BAK", L"FTDIBUS.BAK", false},
        {L".EXE", L"FTDIUNIN.EXE", true},
        {L".EXE", L"ABCUNINSTALL.EXE", true},  // the uninstaller's own copy under the prefix
        {L".EXE", L"UNINSTALL.EXE", false},    // another product's uninstaller
        {L".EXE", L"XYZUNINSTALL.EXE", false},
        {L".INF", L"VORTAQ.INF", false},       // INF files go by their head
    };
    for (const auto& c : cases) EXPECT_EQ(t.ChoosesByName(c.ext, c.name, L"ABC"), c.chosen) << c.name;
    EXPECT_TRUE(DriverNameTable::IsCandidateExt(L".VXD"));
    EXPECT_FALSE(DriverNameTable::IsCandidateExt(L".PNF"));
}

TEST(DriverNames, InfHeadTest) {
    const std::vector<std::wstring> names = {L"FIRST.INF", L"SECOND.INF"};
    struct Case {
        std::string head;
        bool chosen;
    };
    const Case cases[] = {
        {"; first.inf -- driver", true},
        {"first.inf", true},                  // at the very start
        {";first.inf", true},
        {"; XFIRST.INF and then SECOND.INF", false},  // the first name found decides
        {"; second.inf", true},
        {"; 2SECOND.INF", true},              // a digit is no letter
        {"; nothing here", false},
        {"", false},
        {std::string("\xFF\xFE;\0 \0s\0e\0c\0o\0n\0d\0.\0i\0n\0f\0", 26), true},  // 16-bit characters
        {std::string("; \0first.inf", 12), true},
    };
    for (const auto& c : cases) EXPECT_EQ(InfHeadNamesMakerInf(c.head, names), c.chosen) << c.head;
}

TEST(PathShapes, OnlyPlainAbsolutePathsAreUsable) {
    struct Case {
        const wchar_t* path;
        bool usable;
    };
    const Case cases[] = {
        {L"C:\\Program Files\\Maker\\x.dll", true},
        {L"c:/maker/x.dll", true},
        {L"C:\\", true},
        {L"", false},
        {L"x.dll", false},
        {L"maker\\x.dll", false},
        {L"\\maker\\x.dll", false},            // rooted on the current drive
        {L"C:maker\\x.dll", false},            // drive-relative
        {L"\\\\server\\share\\x.dll", false},  // UNC
        {L"\\\\?\\C:\\x.dll", false},
        {L"\\\\.\\PhysicalDrive0", false},
        {L"C:\\maker\\..\\Windows", false},
        {L"C:\\maker\\.\\x", false},
        {L"C:\\maker\\...\\x", false},
        {L"C:\\maker\\.. \\x", false},
        {L"C:\\maker\\x.dll:stream", false},
        {L"C:\\maker\\*.dll", false},
        {L"C:\\ma\nker", false},
        {L"C:\\maker\\.hidden\\x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPlainAbsolutePath(c.path), c.usable) << std::wstring(c.path).size();
    EXPECT_TRUE(IsDriveRoot(L"D:\\"));
    EXPECT_TRUE(IsDriveRoot(L"d:"));
    EXPECT_FALSE(IsDriveRoot(L"D:\\x"));
}
