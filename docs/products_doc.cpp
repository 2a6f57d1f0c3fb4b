// Writes the product document (docs/products.md) from the library's own product table, or
// checks that a copy of it is current:
//
//   products_doc FILE           writes the document to FILE
//   products_doc --check FILE   exit status 1, with a message, when FILE is not the document
//
// Every product ID from 0 to 0xFFFF is looked up in the table; products whose cells of a table
// are equal share one row of it, so a change of the table shows as a change of the document.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/discovery.h"
#include "counters.h"

namespace {

using vortaq::ProductCapabilities;

constexpr uint32_t kLastProductId = 0xFFFF;

struct Product {
  uint32_t pid;
  ProductCapabilities caps;
};

// Every listed product, by product ID.
std::vector<Product> ListedProducts() {
  std::vector<Product> products;
  for (uint32_t pid = 0; pid <= kLastProductId; ++pid) {
    const ProductCapabilities caps = vortaq::CapabilitiesOf(pid);
    if (caps.bGetName) products.push_back({pid, caps});
  }
  return products;
}

std::string Hex(uint32_t pid) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", pid);
  return text;
}

// Product IDs as text, runs of consecutive IDs as first-last.
std::string IdList(const std::vector<uint32_t>& pids) {
  std::string text;
  for (std::size_t i = 0; i < pids.size();) {
    std::size_t last = i;
    while (last + 1 < pids.size() && pids[last + 1] == pids[last] + 1) ++last;
    if (!text.empty()) text += ", ";
    text += Hex(pids[i]);
    if (last > i) text += "-" + Hex(pids[last]);
    i = last + 1;
  }
  return text;
}

std::string Number(uint32_t n) { return std::to_string(n); }
std::string YesOrDash(bool yes) { return yes ? "yes" : "-"; }
std::string Plural(uint32_t n, const std::string& one, const std::string& many) {
  return Number(n) + " " + (n == 1 ? one : many);
}

std::string Hertz(double hz) {
  if (hz >= 1e6 && std::fmod(hz, 1e6) == 0) return Number(static_cast<uint32_t>(hz / 1e6)) + " MHz";
  std::ostringstream text;
  text << hz << " Hz";
  return text.str();
}

// A bit count and the bytes of the block it gives a function: (bits + 7) / 8.
std::string BitsAndBlock(uint32_t bits) {
  if (bits == 0) return "-";
  return Number(bits) + " (" + Plural((bits + 7) / 8, "byte", "bytes") + ")";
}

using Cell = std::function<std::string(const ProductCapabilities&)>;

struct Column {
  std::string title;
  Cell cell;
};

// Cells of one field: "yes" or "-" for a flag, the number for a count.
Cell Flag(bool ProductCapabilities::*field) {
  return [field](const ProductCapabilities& c) { return YesOrDash(c.*field); };
}
Cell Count(uint32_t ProductCapabilities::*field) {
  return [field](const ProductCapabilities& c) { return Number(c.*field); };
}

struct Section {
  std::string title;
  std::string intro;  // markdown, ends with a blank line
  std::function<bool(const ProductCapabilities&)> has;
  std::vector<Column> columns;
};

// One table: a row per set of equal cells, listing its product IDs; rows in the order of their
// first product ID.
std::string Table(const std::vector<Product>& products, const Section& section) {
  struct Row {
    std::vector<std::string> cells;
    std::vector<uint32_t> pids;
  };
  std::vector<Row> rows;
  for (const Product& product : products) {
    if (!section.has(product.caps)) continue;
    std::vector<std::string> cells;
    for (const Column& column : section.columns) cells.push_back(column.cell(product.caps));
    auto row = rows.begin();
    while (row != rows.end() && row->cells != cells) ++row;
    if (row == rows.end()) {
      rows.push_back({cells, {}});
      row = std::prev(rows.end());
    }
    row->pids.push_back(product.pid);
  }
  std::string text = "| product IDs |";
  std::string rule = "|---|";
  for (const Column& column : section.columns) {
    text += " " + column.title + " |";
    rule += "---|";
  }
  text += "\n" + rule + "\n";
  for (const Row& row : rows) {
    text += "| " + IdList(row.pids) + " |";
    for (const std::string& cell : row.cells) text += " " + cell + " |";
    text += "\n";
  }
  return text;
}

// ---- the sections

std::string DigitalSummary(const ProductCapabilities& c) {
  if (c.DIOBytes == 0) return "-";
  std::string text = Plural(c.DIOBytes, "byte", "bytes");
  if (c.bDIOStream) text += ", stream";
  return text;
}

std::string CounterSummary(const ProductCapabilities& c) {
  if (c.Counters == 0) return "-";
  std::string text = Number(c.Counters) + " x 8254 at " + Hertz(c.RootClock);
  if (c.bGateSelectable) text += ", gates";
  return text;
}

std::string AnalogInputSummary(const ProductCapabilities& c) {
  if (c.bADCBulk) return Number(c.ADCMUXChannels) + " channels";
  if (c.ImmADCs != 0) return Number(c.ImmADCs) + " immediate";
  return "-";
}

std::string AnalogOutputSummary(const ProductCapabilities& c) {
  std::string text = c.ImmDACs != 0 ? Plural(c.ImmDACs, "output", "outputs") : "";
  auto add = [&](const std::string& more) { text += (text.empty() ? "" : ", ") + more; };
  if (c.bDACStream) add("stream");
  if (c.bDACDIOStream) add("over the digital stream");
  return text.empty() ? "-" : text;
}

std::string FlashSummary(const ProductCapabilities& c) {
  if (c.FlashSectors == 0) return "-";
  return Number(static_cast<uint32_t>(c.FlashSectors) * 64 / 1024) + " MiB";
}

const Section kOverview{
    "Overview",
    "",
    [](const ProductCapabilities&) { return true; },
    {{"digital I/O", DigitalSummary},
     {"counters", CounterSummary},
     {"analog inputs", AnalogInputSummary},
     {"analog outputs", AnalogOutputSummary},
     {"flash", FlashSummary}},
};

const Section kDigital{
    "Digital I/O",
    "A digital byte is 8 lines. Its output block has one byte per digital byte; the direction and\n"
    "tristate blocks have (bits + 7) / 8 bytes (the byte counts in brackets); what each bit means is\n"
    "in [blocks.md](blocks.md#digital-io).\n"
    "\n"
    "- digital bytes: `DIO_Configure`, `DIO_Write1`, `DIO_Write8`, `DIO_WriteAll`, `DIO_Read1`,\n"
    "  `DIO_Read8`, `DIO_ReadAll`, `DIO_ZEL_ReadAllString`, `DACDIO_WriteAll` (with immediate analog\n"
    "  outputs);\n"
    "- tristate bits: `DIO_ConfigurationQuery`, and with digital bytes `DIO_ConfigureEx` and\n"
    "  `DIO_ConfigureMasked`;\n"
    "- SPI: `DIO_SPI_Write`, `DIO_SPI_Read`;\n"
    "- stream: `DIO_StreamOpen`, `DIO_StreamClose`, `DIO_StreamFrame`, `DIO_StreamSetClocks`, and\n"
    "  `VORTAQ_SetStreamingBlockSize` (also on boards with the analog-input converter);\n"
    "- FIFO control: `VORTAQ_ClearFIFO`, `VORTAQ_GetStreamStatus`;\n"
    "- debounce: `DIO_ZEL_DebounceSet`, `DIO_ZEL_DebounceReadAll`;\n"
    "- clock sync: `DIO_ZEL_DoSync`.\n"
    "\n",
    [](const ProductCapabilities& c) {
      return c.DIOBytes != 0 || c.Tristates != 0 || c.bDIOStream || c.bDIOSPI || c.bClearFIFO || c.bSetCustomClocks;
    },
    {{"digital bytes", Count(&ProductCapabilities::DIOBytes)},
     {"direction bits", [](const ProductCapabilities& c) { return BitsAndBlock(c.DIOConfigBits); }},
     {"tristate bits", [](const ProductCapabilities& c) { return BitsAndBlock(c.Tristates); }},
     {"SPI", Flag(&ProductCapabilities::bDIOSPI)},
     {"stream", Flag(&ProductCapabilities::bDIOStream)},
     {"FIFO control", Flag(&ProductCapabilities::bClearFIFO)},
     {"debounce", Flag(&ProductCapabilities::bDIODebounce)},
     {"clock sync", Flag(&ProductCapabilities::bSetCustomClocks)}},
};

const Section kCounters{
    "Counters",
    "Each 8254 chip (a counter block) has three counters, numbered 0 to 3 x chips - 1 over all\n"
    "blocks. The root clock feeds the counters; `CTR_StartOutputFreq` and the clocked continuous\n"
    "start divide it.\n"
    "\n"
    "- chips: every `CTR_` function and the pulse-width monitor;\n"
    "- gate selection: `CTR_8254SelectGate`, `CTR_SetWaitGates`, `CTR_EndWaitGates`, `CTR_WaitForGate`.\n"
    "\n",
    [](const ProductCapabilities& c) { return c.Counters != 0; },
    {{"8254 chips", Count(&ProductCapabilities::Counters)},
     {"counters", [](const ProductCapabilities& c) { return Number(vortaq::kCountersPerBlock * c.Counters); }},
     {"root clock", [](const ProductCapabilities& c) { return Hertz(c.RootClock); }},
     {"gate selection", Flag(&ProductCapabilities::bGateSelectable)}},
};

const Section kAnalogInputs{
    "Analog inputs",
    "Boards with the converter keep their analog-input settings in a configuration block of 20 or\n"
    "21 bytes ([blocks.md](blocks.md#analog-input-configuration-block)). Its 16 range bytes each set\n"
    "the range of a group of channels: channel c takes the range byte c >> shift. Boards without\n"
    "the converter may have immediate inputs, read as channels 0 .. n - 1 on 0-5 V.\n"
    "\n"
    "- converter: every `ADC_` function (configuration, scans, calibration, capture, fast scans,\n"
    "  continuous and ring acquisition);\n"
    "- immediate inputs: `ADC_GetScan`, `ADC_GetScanV`, `ADC_GetTrigScan`, `ADC_GetTrigScanV`,\n"
    "  `ADC_GetChannelV`.\n"
    "\n",
    [](const ProductCapabilities& c) { return c.bADCBulk || c.ImmADCs != 0; },
    {{"converter", Flag(&ProductCapabilities::bADCBulk)},
     {"channels",
      [](const ProductCapabilities& c) { return c.bADCBulk ? Number(c.ADCMUXChannels) : std::string("-"); }},
     {"channels per range byte (shift)",
      [](const ProductCapabilities& c) {
        return c.bADCBulk ? Number(1u << c.RangeShift) + " (" + Number(c.RangeShift) + ")" : std::string("-");
      }},
     {"configuration block",
      [](const ProductCapabilities& c) {
        return c.ConfigBytes != 0 ? Plural(c.ConfigBytes, "byte", "bytes") : std::string("-");
      }},
     {"immediate inputs", [](const ProductCapabilities& c) { return c.ImmADCs != 0 ? Number(c.ImmADCs) : "-"; }}},
};

const Section kAnalogOutputs{
    "Analog outputs",
    "- immediate outputs: `DACDirect`, `DACMultiDirect`, `DACDIO_WriteAll` (with digital I/O);\n"
    "- range selection: `DACSetBoardRange` (the board with output over the digital stream has its\n"
    "  own form of it);\n"
    "- channel calibration: `DACSetChannelCal`, in the flash;\n"
    "- stream: the `DACOutput` functions. The standard stream takes frames of points of 1 to 8\n"
    "  channels (5 after the board opens, `DACOutputSetCount`); the output over the digital stream\n"
    "  has one channel and no `DACOutputStart` or `DACOutputSetInterlock`.\n"
    "\n",
    [](const ProductCapabilities& c) { return c.ImmDACs != 0 || c.bDACStream || c.bDACDIOStream; },
    {{"immediate outputs", [](const ProductCapabilities& c) { return c.ImmDACs != 0 ? Number(c.ImmDACs) : "-"; }},
     {"range selection",
      [](const ProductCapabilities& c) {
        if (c.bDACBoardRange) return std::string("yes");
        return c.bDACDIOStream ? std::string("its own form") : std::string("-");
      }},
     {"channel calibration", Flag(&ProductCapabilities::bDACChannelCal)},
     {"stream",
      [](const ProductCapabilities& c) {
        if (c.bDACStream) return std::string("standard");
        return c.bDACDIOStream ? std::string("over the digital stream") : std::string("-");
      }}},
};

const Section kFlash{
    "Flash",
    "Sectors of 64 KiB: `VORTAQ_FlashRead` (the first MiB), `VORTAQ_FlashWrite`,\n"
    "`VORTAQ_FlashEraseSector`; the analog-output channel calibration tables live there (channel c\n"
    "in sectors 2c and 2c + 1).\n"
    "\n",
    [](const ProductCapabilities& c) { return c.FlashSectors != 0; },
    {{"sectors", [](const ProductCapabilities& c) { return Number(static_cast<uint32_t>(c.FlashSectors)); }},
     {"size", FlashSummary}},
};

// The table's watchdog bytes, which no function of the library uses.
std::string WatchdogNote(const std::vector<Product>& products) {
  std::vector<uint32_t> pids;
  uint32_t bytes = 0;
  for (const Product& product : products) {
    if (product.caps.WDGBytes == 0) continue;
    pids.push_back(product.pid);
    bytes = product.caps.WDGBytes;
  }
  if (pids.empty()) return "";
  return "The table also gives products " + IdList(pids) + " " + Plural(bytes, "watchdog byte", "watchdog bytes") +
         ", which no function uses.\n\n";
}

std::string Document() {
  const std::vector<Product> products = ListedProducts();
  std::string text =
      "# Products and their features\n"
      "\n"
      "<!-- Generated by docs/products_doc.cpp from the library's product table; do not edit.\n"
      "     After a change of the table: cmake --build build/linux --target update_products_doc -->\n"
      "\n"
      "The first call that uses a board reads the product ID from its USB device descriptor and\n"
      "takes the board's features from the library's product table, shown here. A function that\n"
      "needs a feature the board lacks answers 1349 (`VORTAQ_ERROR_BAD_TOKEN_TYPE`) before it looks\n"
      "at its other arguments. A product ID not listed here opens with no features at all, and\n"
      "`QueryDeviceInfo` reports it with an empty name.\n"
      "\n"
      "Not in the table: the user EEPROM area, the board memory words, the raw transfers, the\n"
      "controller reset and the analog-output range limits (`DAC_ZEL_SetRangeLimits`) go to every\n"
      "board; the firmware-2 features (stored defaults, tick rate, automap, PWM, latches, debounce\n"
      "configuration) depend on the board's firmware, which the library asks once (50,\n"
      "`VORTAQ_ERROR_NOT_SUPPORTED`, when it lacks them).\n"
      "\n";
  for (const Section* section : {&kOverview, &kDigital, &kCounters, &kAnalogInputs, &kAnalogOutputs, &kFlash}) {
    text += "## " + section->title + "\n\n" + section->intro + Table(products, *section) + "\n";
    if (section == &kDigital) text += WatchdogNote(products);
  }
  text.pop_back();  // one newline at the end
  return text;
}

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string document = Document();
  if (args.size() == 2 && args[0] == "--check") {
    std::string committed;
    if (ReadFile(args[1], committed) && committed == document) return 0;
    std::cerr << args[1] << " does not match the product table; write it anew with\n"
              << "  cmake --build build/linux --target update_products_doc\n";
    return 1;
  }
  if (args.size() == 1) {
    std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
    out << document;
    if (out.flush()) return 0;
    std::cerr << "cannot write " << args[0] << "\n";
    return 1;
  }
  std::cerr << "usage: products_doc FILE | products_doc --check FILE\n";
  return 2;
}
