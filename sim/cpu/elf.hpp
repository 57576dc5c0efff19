#pragma once
// Loading a firmware image for the virtual board: an ELF32 little-endian ARM executable
// (its PT_LOAD segments placed at their physical, i.e. load, addresses) or a raw binary
// placed where the bootloader expects the application, 8 KiB into the flash.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qxsim {

constexpr uint32_t FLASH_BASE = 0x0800'0000;
constexpr uint32_t FLASH_SIZE = 256 * 1024;
constexpr uint32_t IMAGE_BASE = 0x0800'2000; // behind the 8 KiB DFU bootloader

// Why an image could not be loaded; what() names the file and the reason.
class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ImageSegment {
    uint32_t address; // physical (load) address
    std::vector<uint8_t> bytes;
};

class Image {
  public:
    std::string path;
    std::vector<ImageSegment> segments;

    // The name of the function (or object) that covers address, "" when unknown
    // (a raw binary carries no symbols).
    std::string symbol_at(uint32_t address) const;
    // The address of the function or object named `name` (demangled, e.g. "qx::putc(char)" or
    // "usart1_isr"), aliases included; 0 when the image has no such symbol.
    uint32_t address_of(const std::string& name) const;
    // Records a symbol of the image (used by the ELF loader). `covers` says whether it names
    // the address in symbol_at(), which shows one name per address.
    void add_symbol(uint32_t address, uint32_t size, std::string name, bool covers = true);

  private:
    struct Symbol {
        uint32_t size;
        std::string name;
    };
    std::map<uint32_t, Symbol> symbols_;
    std::map<std::string, uint32_t> addresses_;
};

// Reads an ELF (recognised by its magic number) or a file whose name ends in ".bin".
// Throws ImageError for a missing or unreadable file, an ELF that is not a 32-bit
// little-endian ARM executable, a segment outside the flash, or any other format.
Image load_image(const std::string& path);

// The same from bytes already in memory; `path` only names the image in messages.
Image parse_image(const std::string& path, const std::vector<uint8_t>& file);

} // namespace qxsim
