/*
 * Turns the bytes of a firmware file into an Image: flash segments plus two symbol indexes, one by
 * address and one by name. load_image reads the whole file and hands it to parse_image, which
 * picks the ELF path by the magic number and otherwise accepts only a ".bin" name. The ELF path
 * checks the header, collects the loadable segments and then the symbols, with each read going
 * through a bounds-checked Reader. Failures surface as ImageError with the path in front, so a
 * caller gets either a complete Image or an exception.
 */
#include "sim/cpu/elf.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qxsim {

namespace {

constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t EM_ARM = 40;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint8_t STT_OBJECT = 1;
constexpr uint8_t STT_FUNC = 2;
constexpr uint8_t STB_GLOBAL = 1;

// Bounds-checked little-endian reads of the file.
class Reader {
  public:
    // Only references are kept, so the path and the data must outlive the Reader.
    Reader(const std::string& path, const std::vector<uint8_t>& data) : path_(path), data_(data) {}
    uint32_t u8(size_t at) const { return bytes(at, 1)[0]; }
    uint32_t u16(size_t at) const {
        const uint8_t* p = bytes(at, 2);
        return p[0] | uint32_t(p[1]) << 8;
    }
    uint32_t u32(size_t at) const {
        const uint8_t* p = bytes(at, 4);
        return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    const uint8_t* bytes(size_t at, size_t n) const {
        // Comparing n with the bytes left, rather than at + n with the size, keeps a huge offset
        // or length from the file from wrapping past the check.
        if (at > data_.size() || n > data_.size() - at) {
            fail("truncated ELF file");
        }
        return data_.data() + at;
    }
    [[noreturn]] void fail(const std::string& why) const { throw ImageError(path_ + ": " + why); }

  private:
    const std::string& path_;
    const std::vector<uint8_t>& data_;
};

// Reports name functions as the source does: "qx::uart_setup()", not "_ZN2qx10uart_setupEv".
std::string demangled(const std::string& name) {
    int status = 0;
    // Passing no buffer makes __cxa_demangle allocate one with malloc, hence the free below. A
    // plain C name such as "usart1_isr" is not a mangled name and comes back unchanged.
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) {
        return name;
    }
    std::string result(text);
    std::free(text);
    return result;
}

bool in_flash(uint32_t address, uint32_t size) {
    // The size test comes first because it keeps FLASH_SIZE - size from wrapping. A block of 0x100
    // bytes may start at offset 0x3FF00 at the latest.
    return address >= FLASH_BASE && size <= FLASH_SIZE && address - FLASH_BASE <= FLASH_SIZE - size;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

void read_symbols(const Reader& r, Image& image) {
    const uint32_t shoff = r.u32(32);
    const uint32_t shentsize = r.u16(46);
    const uint32_t shnum = r.u16(48);
    // An image without a usable section table is still loadable; it just has no symbols.
    if (shoff == 0 || shnum == 0 || shentsize < 40) {
        return;
    }
    for (uint32_t i = 0; i < shnum; ++i) {
        const size_t sh = size_t(shoff) + size_t(i) * shentsize;
        if (r.u32(sh + 4) != SHT_SYMTAB) {
            continue;
        }
        const uint32_t offset = r.u32(sh + 16);
        const uint32_t size = r.u32(sh + 20);
        const uint32_t link = r.u32(sh + 24);
        if (link >= shnum) {
            r.fail("symbol table refers to a missing string table");
        }
        const size_t str_sh = size_t(shoff) + size_t(link) * shentsize;
        const uint32_t str_offset = r.u32(str_sh + 16);
        const uint32_t str_size = r.u32(str_sh + 20);
        // Fetching the whole string table at once checks its range, so the loop below only has to
        // compare each name with str_size.
        const char* strings = reinterpret_cast<const char*>(r.bytes(str_offset, str_size));
        for (uint32_t s = 0; s + 16 <= size; s += 16) {
            const size_t sym = size_t(offset) + s;
            const uint32_t name = r.u32(sym);
            const uint32_t value = r.u32(sym + 4);
            const uint32_t sym_size = r.u32(sym + 8);
            const uint8_t info = uint8_t(r.u8(sym + 12));
            const uint8_t type = info & 0xF;
            if ((type != STT_FUNC && type != STT_OBJECT) || sym_size == 0 || name >= str_size) {
                continue;
            }
            // strnlen stops at the end of the table, so a last name without a terminating zero is
            // not read beyond it.
            std::string text(strings + name, strnlen(strings + name, str_size - name));
            // Thumb function symbols carry the T bit in their value.
            const uint32_t address = type == STT_FUNC ? value & ~1u : value;
            // A global symbol takes over its address entry, while a local one gets an entry only
            // where no earlier symbol covers the address. Either way the name stays available to
            // address_of().
            const bool covers = (info >> 4) == STB_GLOBAL || image.symbol_at(address).empty();
            image.add_symbol(address, sym_size, demangled(text), covers);
        }
    }
}

Image parse_elf(const std::string& path, const std::vector<uint8_t>& file) {
    const Reader r(path, file);
    if (r.u8(4) != 1) {
        r.fail("not a 32-bit ELF file");
    }
    if (r.u8(5) != 1) {
        r.fail("not a little-endian ELF file");
    }
    if (r.u16(18) != EM_ARM) {
        r.fail("not an ARM ELF file (machine " + std::to_string(r.u16(18)) + ")");
    }
    if (r.u16(16) != ET_EXEC) {
        r.fail("not an executable ELF file");
    }
    Image image;
    image.path = path;
    const uint32_t phoff = r.u32(28);
    const uint32_t phentsize = r.u16(42);
    const uint32_t phnum = r.u16(44);
    if (phnum != 0 && phentsize < 32) {
        r.fail("bad program header size");
    }
    for (uint32_t i = 0; i < phnum; ++i) {
        const size_t ph = size_t(phoff) + size_t(i) * phentsize;
        const uint32_t filesz = r.u32(ph + 16);
        // A segment with no bytes in the file, such as one for zero-initialised data, has nothing
        // to place in the flash.
        if (r.u32(ph) != PT_LOAD || filesz == 0) {
            continue;
        }
        const uint32_t offset = r.u32(ph + 4);
        const uint32_t paddr = r.u32(ph + 12);
        if (!in_flash(paddr, filesz)) {
            r.fail("segment at " + hex(paddr) + " (" + std::to_string(filesz) +
                   " bytes) lies outside the flash " + hex(FLASH_BASE) + ".." +
                   hex(FLASH_BASE + FLASH_SIZE - 1));
        }
        const uint8_t* bytes = r.bytes(offset, filesz);
        image.segments.push_back({paddr, std::vector<uint8_t>(bytes, bytes + filesz)});
    }
    if (image.segments.empty()) {
        r.fail("no loadable segment");
    }
    read_symbols(r, image);
    return image;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

void Image::add_symbol(uint32_t address, uint32_t size, std::string name, bool covers) {
    // This must precede the move of name below. A repeated name keeps the address recorded last.
    addresses_[name] = address;
    if (covers) {
        symbols_[address] = Symbol{size, std::move(name)};
    }
}

uint32_t Image::address_of(const std::string& name) const {
    auto it = addresses_.find(name);
    return it == addresses_.end() ? 0 : it->second;
}

std::string Image::symbol_at(uint32_t address) const {
    // upper_bound finds the first symbol that starts after address, so the one before it is the
    // only candidate. With a symbol at 0x08002100 of size 0x20, 0x0800211F matches and 0x08002120
    // yields "".
    auto it = symbols_.upper_bound(address);
    if (it == symbols_.begin()) {
        return "";
    }
    --it;
    if (address - it->first >= it->second.size) {
        return "";
    }
    return it->second.name;
}

Image parse_image(const std::string& path, const std::vector<uint8_t>& file) {
    if (file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F') {
        return parse_elf(path, file);
    }
    if (!ends_with(path, ".bin")) {
        throw ImageError(path + ": neither an ELF file nor a raw .bin image");
    }
    if (file.empty()) {
        throw ImageError(path + ": empty image");
    }
    // The size is capped at one byte more than the flash before it is narrowed to 32 bits;
    // otherwise a file of over 4 GiB could wrap to a small size and pass.
    if (!in_flash(IMAGE_BASE, uint32_t(std::min<size_t>(file.size(), FLASH_SIZE + 1)))) {
        throw ImageError(path + ": " + std::to_string(file.size()) +
                         " bytes do not fit in the flash behind the " + "bootloader (at most " +
                         std::to_string(FLASH_BASE + FLASH_SIZE - IMAGE_BASE) + ")");
    }
    Image image;
    image.path = path;
    image.segments.push_back({IMAGE_BASE, file});
    return image;
}

Image load_image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ImageError(path + ": cannot open the file");
    }
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw ImageError(path + ": cannot read the file");
    }
    return parse_image(path, file);
}

} // namespace qxsim
