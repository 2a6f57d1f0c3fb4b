// The digital lines and the digital stream of a simulated board: the state its firmware model
// keeps, which tests drive and inspect through board.State<T>() while holding board.Mutex().
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace vortaq::sim {

// The digital features a board's product ID gives it: the simulated firmware matches the
// library's product table.
struct DigitalFeatures {
  uint32_t bytes = 0;         // digital bytes, 8 lines each
  uint32_t configBits = 0;    // direction bits
  uint32_t tristateBits = 0;  // tristate bits
  uint32_t dacs = 0;          // immediate analog outputs
  bool spi = false;           // SPI registers
  bool stream = false;        // digital stream
  bool dacOverStream = false; // analog output over the digital stream (no combined write)
  bool fifoControl = false;   // FIFO clears and stream status
};
DigitalFeatures DigitalFeaturesOf(uint16_t pid);

// Lines are grouped evenly onto the direction and tristate bits: with one bit per byte, bit b
// governs byte b. A line shows its latch bit when its direction bit is set and its tristate
// bit is clear, else what the outside world drives on it (`inputs`).
struct DigitalLines {
  DigitalFeatures features;
  std::vector<uint8_t> latch;      // output latch (request 0x10, the configurations, 0x8C)
  std::vector<uint8_t> inputs;     // levels driven from outside; tests set them
  std::vector<uint8_t> direction;  // direction block
  std::vector<uint8_t> tristate;   // tristate block; the older 0x12 layout sets all or none
  std::vector<uint16_t> dacValues; // analog outputs of the last combined write 0x8C
  std::map<uint16_t, uint8_t> spi; // SPI registers by (address << 8 | register)

  std::vector<uint8_t> Lines() const;  // what request 0x11 reads
};

// An order-sensitive checksum and count of a byte stream (64-bit words, FNV-1a style), so that
// a sink can check gigabytes without keeping them. Chunk boundaries do not change the result.
class StreamHash {
 public:
  void Add(std::span<const uint8_t> bytes);
  uint64_t Count() const { return count_; }
  uint64_t Value() const;

 private:
  void Mix(uint64_t word) { hash_ = (hash_ ^ word) * 0x100000001B3ull; }
  uint64_t hash_ = 0xCBF29CE484222325ull;
  uint64_t tail_ = 0;  // bytes of an incomplete last word, little-endian
  uint64_t count_ = 0;
};

// Point k of the pattern a board streams on pipe 0x86, counted from the stream's open.
constexpr uint16_t StreamPatternPoint(uint64_t k) {
  return static_cast<uint16_t>((k * 40503u) ^ (k >> 16) ^ 0x5A5Au);
}

struct DigitalStream {
  enum class Mode { Closed, Reading, Writing };
  Mode mode = Mode::Closed;           // 0xBC opens for reading, 0xBB for writing
  uint64_t generated = 0;             // bytes streamed on 0x86 since the open for reading
  StreamHash written;                 // bytes taken on 0x02 since the open for writing (any
                                      // time on a board whose analog output uses the stream)
  std::vector<uint32_t> writeSizes;   // size of each 0x02 transfer, in order (a board that
                                      // records)
  std::vector<uint8_t> clockBlock;    // data of the last 0xBD
  std::vector<uint8_t> fifoClears;    // request codes of the FIFO clears, in order (a board
                                      // that records)
  uint32_t status = 0;                // answered by 0xB4, little-endian
  bool trimLogOnWrite = false;        // each 0x02 transfer empties the board's log first, so
                                      // that a board that records keeps the write sizes of a
                                      // frame of gigabytes without its bytes
};

}  // namespace vortaq::sim
