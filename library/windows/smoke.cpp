// Smoke test of VORTAQ.dll as an application meets it, with no boards attached: the DLL is
// loaded by name, every name of the export table is resolved by name and by ordinal, the
// calls answer the statuses of an empty device table under each of their names, and the
// version resource carries the library's versions.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vortaq.h"

namespace {

#if defined(_WIN32) && !defined(_WIN64)
#define VQ_FORWARDER_CALL __attribute__((stdcall))
#else
#define VQ_FORWARDER_CALL
#endif

// What a function answers with no boards attached, for a function whose result differs from
// the device-index rule below, and for every function without a device index as its first
// parameter. A function of that second kind without a row here fails the test.
struct Expectation {
  const char* name;
  // Device-index functions: the answers at index 32, at the never-used slot 7 and at the two
  // special indices; unset means the rule (1413, 2, 2, 2).
  std::optional<uint32_t> index32{}, slot7{}, first{}, only{};
  // Other functions: the answer with every argument value-initialised.
  std::optional<uint32_t> plain{};
};

const Expectation kExpectations[] = {
    {.name = "VORTAQ_CloseDevice", .slot7 = VORTAQ_ERROR_INVALID_HANDLE},
    // Zeroes its byte count through the (null) pointer before anything else.
    {.name = "DIO_StreamFrame",
     .index32 = VORTAQ_ERROR_INTERNAL_ERROR,
     .slot7 = VORTAQ_ERROR_INTERNAL_ERROR,
     .first = VORTAQ_ERROR_INTERNAL_ERROR,
     .only = VORTAQ_ERROR_INTERNAL_ERROR},
    {.name = "GetDevices", .plain = 0},
    {.name = "VORTAQ_UploadFirmware", .plain = VORTAQ_ERROR_NOT_SUPPORTED},
    // The size pointer is read (and found null) before the device index is looked at.
    {.name = "CustomEEPROMRead", .index32 = VORTAQ_ERROR_NOACCESS, .slot7 = VORTAQ_ERROR_NOACCESS,
     .first = VORTAQ_ERROR_NOACCESS, .only = VORTAQ_ERROR_NOACCESS},
    {.name = "ClearDevices", .plain = 0},
    {.name = "SelectDeviceViaUI", .plain = VORTAQ_ERROR_NOT_SUPPORTED},
    {.name = "ResolveDeviceIndex", .index32 = 0xFFFFFFFF, .slot7 = 7, .first = 0xFFFFFFFF, .only = 0xFFFFFFFF},
    {.name = "GetDeviceBySerialNumber", .plain = 0xFFFFFFFF},
    {.name = "GetDeviceByEEPROMData", .plain = 0xFFFFFFFF},
    {.name = "GetDeviceByEEPROMByte", .plain = 0xFFFFFFFF},
    {.name = "VORTAQ_UploadD15LoFirmwaresByPID", .plain = 0},
    {.name = "VORTAQ_ReloadDeviceLinks", .plain = 0},
    // The 32 limit bytes are copied (and found unreadable) before the device index is looked at.
    {.name = "DAC_ZEL_SetRangeLimits", .index32 = VORTAQ_ERROR_NOACCESS, .slot7 = VORTAQ_ERROR_NOACCESS,
     .first = VORTAQ_ERROR_NOACCESS, .only = VORTAQ_ERROR_NOACCESS},
    // Reports 0 bytes through its (null) size pointer after a failed resolve.
    {.name = "DIO_ZEL_ReadAllString",
     .index32 = VORTAQ_ERROR_INTERNAL_ERROR,
     .slot7 = VORTAQ_ERROR_INTERNAL_ERROR,
     .first = VORTAQ_ERROR_INTERNAL_ERROR,
     .only = VORTAQ_ERROR_INTERNAL_ERROR},
    {.name = "DEB_BulkIn", .index32 = VORTAQ_ERROR_NOT_SUPPORTED, .slot7 = VORTAQ_ERROR_NOT_SUPPORTED,
     .first = VORTAQ_ERROR_NOT_SUPPORTED, .only = VORTAQ_ERROR_NOT_SUPPORTED},
    {.name = "DACOutputAbort", .index32 = VORTAQ_ERROR_NOT_SUPPORTED, .slot7 = VORTAQ_ERROR_NOT_SUPPORTED,
     .first = VORTAQ_ERROR_NOT_SUPPORTED, .only = VORTAQ_ERROR_NOT_SUPPORTED},
    {.name = "DACOutputStatus", .index32 = VORTAQ_ERROR_NOT_SUPPORTED, .slot7 = VORTAQ_ERROR_NOT_SUPPORTED,
     .first = VORTAQ_ERROR_NOT_SUPPORTED, .only = VORTAQ_ERROR_NOT_SUPPORTED},
    // With no block and no calibration source there is nothing to do: 0, whatever the index.
    {.name = "ADC_Initialize", .index32 = 0, .slot7 = 0, .first = 0, .only = 0},
    // Entries kept for older applications: 50 without looking at the device index.
    {.name = "ADC_Start", .index32 = VORTAQ_ERROR_NOT_SUPPORTED, .slot7 = VORTAQ_ERROR_NOT_SUPPORTED,
     .first = VORTAQ_ERROR_NOT_SUPPORTED, .only = VORTAQ_ERROR_NOT_SUPPORTED},
    {.name = "ADC_Stop", .index32 = VORTAQ_ERROR_NOT_SUPPORTED, .slot7 = VORTAQ_ERROR_NOT_SUPPORTED,
     .first = VORTAQ_ERROR_NOT_SUPPORTED, .only = VORTAQ_ERROR_NOT_SUPPORTED},
    {.name = "ADC_BulkMode", .index32 = VORTAQ_ERROR_NOT_SUPPORTED, .slot7 = VORTAQ_ERROR_NOT_SUPPORTED,
     .first = VORTAQ_ERROR_NOT_SUPPORTED, .only = VORTAQ_ERROR_NOT_SUPPORTED},
};

const Expectation* FindExpectation(std::string_view name) {
  for (const Expectation& e : kExpectations)
    if (name == e.name) return &e;
  return nullptr;
}

template <typename F>
struct Parameters;
template <typename R, typename... A>
struct Parameters<R (*)(A...)> {
  using Tuple = std::tuple<A...>;
};

// Calls the function at `proc` as type Fn with value-initialised arguments; the first, when
// the function takes a device index, is `index`.
template <typename Fn, typename Tuple, bool kTakesIndex>
uint32_t CallAt(FARPROC proc, uint32_t index) {
  Tuple args{};
  if constexpr (kTakesIndex) std::get<0>(args) = index;
  return std::apply(reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc)), args);
}

using Caller = uint32_t (*)(FARPROC, uint32_t);

enum class Kind { TRIPLE, NOVB, SINGLE, ALIAS };

struct Row {
  const char* name;
  uint32_t ordinal;
  Kind kind;
  const char* target;  // ALIAS: the function it names; otherwise the row's own name
  bool takesIndex;     // first parameter: uint32_t DeviceIndex
  Caller callX;        // through the C entry (X and _X)
  Caller callVB;       // through the forwarder
};

template <typename Tuple>
constexpr bool FirstIsDeviceIndex(std::string_view args) {
  if constexpr (std::tuple_size_v<Tuple> == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<0, Tuple>, uint32_t> &&
           (args.starts_with("(DeviceIndex,") || args == "(DeviceIndex)");
  }
}

#define VQ_ROW(Name, ordinal, kind, Target, params, args)                                          \
  Row{#Name,                                                                                   \
      ordinal,                                                                                 \
      Kind::kind,                                                                              \
      #Target,                                                                                 \
      FirstIsDeviceIndex<Parameters<decltype(&Name)>::Tuple>(#args),                           \
      &CallAt<decltype(&Name), Parameters<decltype(&Name)>::Tuple,                             \
              FirstIsDeviceIndex<Parameters<decltype(&Name)>::Tuple>(#args)>,                  \
      &CallAt<uint32_t(VQ_FORWARDER_CALL*) params, Parameters<decltype(&Name)>::Tuple,         \
              FirstIsDeviceIndex<Parameters<decltype(&Name)>::Tuple>(#args)>},
#define VQ_EXPORT(ordinal, kind, Name, params, args) VQ_ROW(Name, ordinal, kind, Name, params, args)
#define VQ_ALIAS(ordinal, Name, Target, params, args) VQ_ROW(Name, ordinal, ALIAS, Target, params, args)

const Row kRows[] = {
#include "exports.inc"
};

#undef VQ_EXPORT
#undef VQ_ALIAS
#undef VQ_ROW

class Dll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = ::LoadLibraryA("VORTAQ.dll");
    ASSERT_NE(module_, nullptr) << "LoadLibraryA(\"VORTAQ.dll\") failed with " << ::GetLastError();
  }
  void SetUp() override { ASSERT_NE(module_, nullptr); }

  static FARPROC ByName(const std::string& name) { return ::GetProcAddress(module_, name.c_str()); }
  static FARPROC ByOrdinal(uint32_t ordinal) {
    return ::GetProcAddress(module_, MAKEINTRESOURCEA(ordinal));
  }
  static const Row* FindRow(std::string_view name) {
    for (const Row& r : kRows)
      if (name == r.name) return &r;
    return nullptr;
  }

  static HMODULE module_;
};
HMODULE Dll::module_ = nullptr;

TEST_F(Dll, EveryNameOfTheTableResolvesByNameAndByOrdinal) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string x = row.name, underscored = "_" + x, vb = "VB" + x;
    FARPROC entry = ByName(x);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ByOrdinal(row.ordinal), entry);

    if (row.kind == Kind::SINGLE) {
      EXPECT_EQ(ByName(underscored), nullptr);
    } else {
      EXPECT_EQ(ByName(underscored), entry);
      EXPECT_EQ(ByOrdinal(row.ordinal - 1), entry);
    }

    if (row.kind == Kind::TRIPLE || row.kind == Kind::ALIAS) {
      FARPROC forwarder = ByName(vb);
      ASSERT_NE(forwarder, nullptr);
      EXPECT_NE(forwarder, entry);
      EXPECT_EQ(ByOrdinal(row.ordinal - 2), forwarder);
    } else {
      EXPECT_EQ(ByName(vb), nullptr);
    }

    if (row.kind == Kind::ALIAS) {
      // A second name of a function: its entry and its forwarder are the function's own.
      const Row* target = FindRow(row.target);
      ASSERT_NE(target, nullptr) << "alias of an unknown function " << row.target;
      EXPECT_EQ(target->kind, Kind::TRIPLE);
      EXPECT_EQ(entry, ByName(row.target));
      EXPECT_EQ(ByName(vb), ByName(std::string("VB") + row.target));
    }
  }
}

// With no boards attached every function answers the status of an empty device table, and
// X, _X and VBX answer alike.
TEST_F(Dll, EveryFunctionAnswersTheEmptyTableUnderEachName) {
  struct Case {
    const char* what;
    uint32_t index;
    std::optional<uint32_t> Expectation::*override;
    uint32_t rule;
  };
  const Case cases[] = {
      {"index 32", 32, &Expectation::index32, VORTAQ_ERROR_INVALID_INDEX},
      {"never-used slot 7", 7, &Expectation::slot7, VORTAQ_ERROR_FILE_NOT_FOUND},
      {"first device", VORTAQ_FIRST_DEVICE_INDEX, &Expectation::first, VORTAQ_ERROR_FILE_NOT_FOUND},
      {"only device", VORTAQ_ONLY_DEVICE_INDEX, &Expectation::only, VORTAQ_ERROR_FILE_NOT_FOUND},
  };

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const Expectation* expect = FindExpectation(row.name);
    std::vector<std::pair<std::string, FARPROC>> names = {{row.name, ByName(row.name)}};
    if (row.kind != Kind::SINGLE) names.emplace_back("_" + std::string(row.name), ByName("_" + std::string(row.name)));
    const bool hasForwarder = row.kind == Kind::TRIPLE || row.kind == Kind::ALIAS;
    FARPROC forwarder = hasForwarder ? ByName("VB" + std::string(row.name)) : nullptr;
    ASSERT_NE(names[0].second, nullptr);

    auto check = [&](const char* what, uint32_t index, uint32_t want) {
      SCOPED_TRACE(what);
      for (const auto& [name, proc] : names) {
        ASSERT_NE(proc, nullptr) << name;
        EXPECT_EQ(row.callX(proc, index), want) << name;
      }
      if (hasForwarder) {
        ASSERT_NE(forwarder, nullptr);
        EXPECT_EQ(row.callVB(forwarder, index), want) << "VB" << row.name;
      }
    };

    if (row.takesIndex) {
      for (const Case& c : cases) {
        const std::optional<uint32_t> set = expect ? expect->*c.override : std::nullopt;
        check(c.what, c.index, set.value_or(c.rule));
      }
    } else {
      ASSERT_TRUE(expect != nullptr && expect->plain.has_value())
          << row.name << " takes no device index: give its answer with no boards in kExpectations";
      check("value-initialised arguments", 0, *expect->plain);
    }
  }
}

TEST_F(Dll, ExpectationsNameFunctionsOfTheTable) {
  for (const Expectation& e : kExpectations) EXPECT_NE(FindRow(e.name), nullptr) << e.name;
}

TEST_F(Dll, VersionResourceCarriesTheLibraryVersions) {
  char path[MAX_PATH];
  ASSERT_NE(::GetModuleFileNameA(module_, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeA(path, &ignored);
  ASSERT_NE(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoA(path, 0, size, info.data()));

  struct Translation {
    WORD language, codePage;
  };
  Translation* translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
  ASSERT_EQ(length, sizeof(Translation));
  EXPECT_EQ(translation->language, 0x0409);
  EXPECT_EQ(translation->codePage, 1252);

  const std::pair<const char*, const char*> strings[] = {
      {"FileVersion", "2.3.0.0"},
      {"ProductVersion", "1.0.0.0"},
      {"InternalName", "VORTAQ"},
      {"ProductName", "VORTAQ"},
  };
  for (const auto& [key, want] : strings) {
    const std::string query = std::string("\\StringFileInfo\\040904E4\\") + key;
    char* value = nullptr;
    ASSERT_TRUE(::VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << key;
    EXPECT_STREQ(value, want) << key;
  }

  VS_FIXEDFILEINFO* fixed = nullptr;
  ASSERT_TRUE(::VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 2);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), 3);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
}

}  // namespace
