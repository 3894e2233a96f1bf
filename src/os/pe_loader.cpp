#include "os/pe_loader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace sonavo::os {

static_assert(std::endian::native == std::endian::little, "PE fields are read in place as little-endian");

namespace {

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMagicPe32 = 0x10b;
constexpr std::uint16_t kMagicPe32Plus = 0x20b;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::size_t kExportDirectory = 0;
constexpr std::size_t kImportDirectory = 1;
constexpr std::size_t kRelocationDirectory = 5;
constexpr std::size_t kTlsDirectory = 9;
constexpr std::uint32_t kSectionDiscardable = 0x02000000;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionRead = 0x40000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;
constexpr std::uint32_t kDllProcessDetach = 0;
constexpr std::uint32_t kDllProcessAttach = 1;

using DllEntry = int(__attribute__((ms_abi)) *)(void* instance, std::uint32_t reason, void* reserved);

// Bounds-checked little-endian reads over a byte range; every offset comes from the image.
class ByteView {
  public:
    ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool contains(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }

    template <typename T> std::optional<T> read(std::uint64_t offset) const {
        if (!contains(offset, sizeof(T))) return std::nullopt;
        T value;
        std::memcpy(&value, data_ + offset, sizeof(T));
        return value;
    }

    // A zero-terminated name that ends inside the range.
    std::optional<std::string_view> name(std::uint64_t offset) const {
        if (offset >= size_) return std::nullopt;
        const void* end = std::memchr(data_ + offset, 0, size_ - offset);
        if (end == nullptr) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(data_ + offset),
                                static_cast<const std::uint8_t*>(end) - (data_ + offset));
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

int ProtectionFor(std::uint32_t characteristics) {
    // Copy-on-write has no meaning for a private anonymous mapping: it is plain write.
    int protection = PROT_NONE;
    if (characteristics & kSectionRead) protection |= PROT_READ;
    if (characteristics & kSectionWrite) protection |= PROT_READ | PROT_WRITE;
    if (characteristics & kSectionExecute) protection |= PROT_EXEC;
    return protection;
}

// Where the file header says the optional header and the section table lie.
struct HeaderLayout {
    std::uint64_t optional = 0; // file offset of the optional header
    std::uint16_t optionalSize = 0;
    std::uint16_t sectionCount = 0;
};

// The DOS stub's pointer, the PE signature and the file header.
std::optional<HeaderLayout> ReadFileHeader(std::span<const std::uint8_t> image, ImageHeaders& headers) {
    const ByteView view(image.data(), image.size());
    if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;

    const auto lfanew = view.read<std::uint32_t>(0x3c);
    if (!lfanew || view.read<std::uint32_t>(*lfanew) != 0x00004550u) return std::nullopt;
    headers.ntHeadersOffset = *lfanew;

    const std::uint64_t fileHeader = std::uint64_t{*lfanew} + 4;
    const auto machine = view.read<std::uint16_t>(fileHeader);
    const auto sectionCount = view.read<std::uint16_t>(fileHeader + 2);
    const auto optionalSize = view.read<std::uint16_t>(fileHeader + 16);
    const auto characteristics = view.read<std::uint16_t>(fileHeader + 18);
    if (!machine || !sectionCount || !optionalSize || !characteristics) return std::nullopt;
    headers.machine = *machine;
    headers.fileCharacteristics = *characteristics;

    const std::uint64_t optional = fileHeader + 20;
    if (!view.contains(optional, *optionalSize)) return std::nullopt;
    return HeaderLayout{optional, *optionalSize, *sectionCount};
}

// The data directories after the optional header's count field; each must lie inside the image.
bool ReadDataDirectories(const ByteView& opt, std::uint64_t directories, std::uint32_t directoryCount,
                         ImageHeaders& headers) {
    const std::uint32_t usedDirectories = std::min<std::uint32_t>(directoryCount, 16);
    if (!opt.contains(directories, std::uint64_t{usedDirectories} * 8)) return false;
    for (std::uint32_t i = 0; i < usedDirectories; ++i) {
        const DataDirectory directory{*opt.read<std::uint32_t>(directories + i * 8),
                                      *opt.read<std::uint32_t>(directories + i * 8 + 4)};
        if (directory.size != 0 &&
            std::uint64_t{directory.virtualAddress} + directory.size > headers.sizeOfImage)
            return false;
        headers.directories.push_back(directory);
    }
    return true;
}

// The optional header's fields and its data directories. The view covers exactly
// SizeOfOptionalHeader bytes, so no read strays past it.
bool ReadOptionalHeader(const ByteView& opt, std::uint64_t optional, ImageHeaders& headers) {
    const auto magic = opt.read<std::uint16_t>(0);
    if (magic != kMagicPe32 && magic != kMagicPe32Plus) return false;
    headers.pe32Plus = magic == kMagicPe32Plus;

    std::optional<std::uint64_t> imageBase;
    if (headers.pe32Plus) {
        imageBase = opt.read<std::uint64_t>(24);
        headers.imageBaseFieldOffset = static_cast<std::uint32_t>(optional + 24);
    } else if (const auto base32 = opt.read<std::uint32_t>(28)) {
        imageBase = *base32;
        headers.imageBaseFieldOffset = static_cast<std::uint32_t>(optional + 28);
    }
    const auto initializedData = opt.read<std::uint32_t>(8);
    const auto uninitializedData = opt.read<std::uint32_t>(12);
    const auto entry = opt.read<std::uint32_t>(16);
    const auto sectionAlignment = opt.read<std::uint32_t>(32);
    const auto sizeOfImage = opt.read<std::uint32_t>(56);
    const auto sizeOfHeaders = opt.read<std::uint32_t>(60);
    const std::uint64_t directoryCountField = headers.pe32Plus ? 108 : 92;
    const auto directoryCount = opt.read<std::uint32_t>(directoryCountField);
    if (!imageBase || !initializedData || !uninitializedData || !entry || !sectionAlignment || !sizeOfImage ||
        !sizeOfHeaders || !directoryCount)
        return false;
    headers.imageBase = *imageBase;
    headers.sizeOfInitializedData = *initializedData;
    headers.sizeOfUninitializedData = *uninitializedData;
    headers.addressOfEntryPoint = *entry;
    headers.sectionAlignment = *sectionAlignment;
    headers.sizeOfImage = *sizeOfImage;
    headers.sizeOfHeaders = *sizeOfHeaders;
    return ReadDataDirectories(opt, directoryCountField + 4, *directoryCount, headers);
}

// The section table, which is part of the headers (so the mapped copy carries it); every
// section must fit the image and its raw data the file.
bool ReadSectionTable(const ByteView& view, const HeaderLayout& layout, ImageHeaders& headers) {
    const std::uint64_t sectionTable = layout.optional + layout.optionalSize;
    if (sectionTable + std::uint64_t{layout.sectionCount} * 40 > headers.sizeOfHeaders) return false;
    for (std::uint16_t i = 0; i < layout.sectionCount; ++i) {
        const std::uint64_t at = sectionTable + std::uint64_t{i} * 40;
        ImageSection section{*view.read<std::uint32_t>(at + 12), *view.read<std::uint32_t>(at + 8),
                             *view.read<std::uint32_t>(at + 16), *view.read<std::uint32_t>(at + 20),
                             *view.read<std::uint32_t>(at + 36)};
        const std::uint64_t extent =
            section.sizeOfRawData != 0 ? section.sizeOfRawData : headers.sectionAlignment;
        if (std::uint64_t{section.virtualAddress} + std::max<std::uint64_t>(extent, section.virtualSize) >
            headers.sizeOfImage)
            return false;
        if (section.sizeOfRawData != 0 && !view.contains(section.pointerToRawData, section.sizeOfRawData))
            return false;
        headers.sections.push_back(section);
    }
    return true;
}

} // namespace

ImportResolver MakeHostResolver(std::span<const HostFunction> functions) {
    return [functions](std::string_view library, const ImportSymbol& symbol) -> void* {
        if (symbol.byOrdinal()) return nullptr;
        for (const HostFunction& function : functions) {
            if (EqualIgnoringCase(function.library, library) && function.name == symbol.name)
                return function.address;
        }
        return nullptr;
    };
}

std::optional<ImageHeaders> ParseImageHeaders(std::span<const std::uint8_t> image) {
    ImageHeaders headers;
    const auto layout = ReadFileHeader(image, headers);
    if (!layout) return std::nullopt;
    const ByteView opt(image.data() + layout->optional, layout->optionalSize);
    if (!ReadOptionalHeader(opt, layout->optional, headers)) return std::nullopt;

    if (headers.sizeOfImage == 0 || headers.sizeOfHeaders > headers.sizeOfImage ||
        headers.sizeOfHeaders > image.size())
        return std::nullopt;
    if (!ReadSectionTable(ByteView(image.data(), image.size()), *layout, headers)) return std::nullopt;
    return headers;
}

// Builds a LoadedImage step by step; any failed step drops the half-built image, whose
// destructor releases the mapping.
struct ImageBuilder {
    std::span<const std::uint8_t> source;
    const ImportResolver& resolver;
    std::unique_ptr<LoadedImage> image;

    ByteView mapped() const { return ByteView(image->base_, image->headers_.sizeOfImage); }

    template <typename T> bool write(std::uint64_t offset, T value) {
        if (!mapped().contains(offset, sizeof(T))) return false;
        std::memcpy(image->base_ + offset, &value, sizeof(T));
        return true;
    }

    bool reserve(const ImageHeaders& headers) {
        const std::size_t length = RoundUp(headers.sizeOfImage, PageSize());
        void* base = MAP_FAILED;
        if (headers.imageBase != 0 && headers.imageBase % PageSize() == 0)
            base = mmap(reinterpret_cast<void*>(headers.imageBase), length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (base == MAP_FAILED)
            base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return false;
        image = std::make_unique<LoadedImage>(LoadedImage::Key{}, static_cast<std::uint8_t*>(base), length,
                                              headers);
        return true;
    }

    bool mapHeadersAndSections() {
        const ImageHeaders& headers = image->headers_;
        std::memcpy(image->base_, source.data(), headers.sizeOfHeaders);
        if (!write<std::uint64_t>(headers.imageBaseFieldOffset,
                                  reinterpret_cast<std::uintptr_t>(image->base_)))
            return false;
        // The reservation is zero-filled, so a section without raw data needs no copy.
        for (const ImageSection& section : headers.sections) {
            if (section.sizeOfRawData != 0)
                std::memcpy(image->base_ + section.virtualAddress, source.data() + section.pointerToRawData,
                            section.sizeOfRawData);
        }
        return true;
    }

    bool relocate() {
        const ImageHeaders& headers = image->headers_;
        const std::uint64_t delta = reinterpret_cast<std::uintptr_t>(image->base_) - headers.imageBase;
        if (delta == 0) return true;
        const DataDirectory directory = headers.directory(kRelocationDirectory);
        if (directory.size == 0) return (headers.fileCharacteristics & kFileRelocsStripped) == 0;

        const ByteView view = mapped();
        std::uint64_t block = directory.virtualAddress;
        const std::uint64_t end = std::uint64_t{directory.virtualAddress} + directory.size;
        while (block + 8 <= end) {
            const std::uint32_t pageRva = *view.read<std::uint32_t>(block);
            const std::uint32_t blockSize = *view.read<std::uint32_t>(block + 4);
            if (pageRva == 0) break;
            if (blockSize < 8 || blockSize > end - block) return false;
            for (std::uint64_t entry = block + 8; entry + 2 <= block + blockSize; entry += 2) {
                const std::uint16_t value = *view.read<std::uint16_t>(entry);
                const std::uint64_t target = std::uint64_t{pageRva} + (value & 0x0fff);
                switch (value >> 12) {
                case 3: { // 32-bit absolute
                    const auto old = view.read<std::uint32_t>(target);
                    if (!old || !write<std::uint32_t>(target, *old + static_cast<std::uint32_t>(delta)))
                        return false;
                    break;
                }
                case 10: { // 64-bit absolute
                    const auto old = view.read<std::uint64_t>(target);
                    if (!old || !write<std::uint64_t>(target, *old + delta)) return false;
                    break;
                }
                default: // padding and kinds that an x86-64 image does not use
                    break;
                }
            }
            block += blockSize;
        }
        return true;
    }

    bool bindImports() {
        const DataDirectory directory = image->headers_.directory(kImportDirectory);
        if (directory.size == 0) return true;
        const ByteView view = mapped();
        // The descriptor list ends at a zero Name or where the image ends.
        for (std::uint64_t descriptor = directory.virtualAddress; view.contains(descriptor, 20);
             descriptor += 20) {
            const std::uint32_t lookupTable = *view.read<std::uint32_t>(descriptor);
            const std::uint32_t nameRva = *view.read<std::uint32_t>(descriptor + 12);
            const std::uint32_t addressTable = *view.read<std::uint32_t>(descriptor + 16);
            if (nameRva == 0) break;
            const auto library = view.name(nameRva);
            if (!library) return false;
            image->importedModules_.emplace_back(*library);
            const std::uint64_t lookup = lookupTable != 0 ? lookupTable : addressTable;
            for (std::uint64_t i = 0;; ++i) {
                const auto entry = view.read<std::uint64_t>(lookup + i * 8);
                if (!entry) return false;
                if (*entry == 0) break;
                ImportSymbol symbol;
                if (*entry >> 63) {
                    symbol.ordinal = static_cast<std::uint16_t>(*entry & 0xffff);
                } else {
                    const auto name = view.name((*entry & 0x7fffffff) + 2);
                    if (!name || name->empty()) return false;
                    symbol.name = *name;
                }
                void* address = resolver(*library, symbol);
                if (address == nullptr) return false;
                if (!write<std::uint64_t>(addressTable + i * 8, reinterpret_cast<std::uintptr_t>(address)))
                    return false;
            }
        }
        return true;
    }

    // Snapshot of the export names, taken while every section is still readable.
    void readExports() {
        const DataDirectory directory = image->headers_.directory(kExportDirectory);
        if (directory.size == 0) return;
        const ByteView view = mapped();
        const std::uint64_t at = directory.virtualAddress;
        const auto functionCount = view.read<std::uint32_t>(at + 20);
        const auto nameCount = view.read<std::uint32_t>(at + 24);
        const auto functions = view.read<std::uint32_t>(at + 28);
        const auto names = view.read<std::uint32_t>(at + 32);
        const auto ordinals = view.read<std::uint32_t>(at + 36);
        if (!functionCount || !nameCount || !functions || !names || !ordinals) return;
        if (*functionCount == 0 || *nameCount == 0) return;
        for (std::uint64_t i = 0; i < *nameCount; ++i) {
            const auto nameRva = view.read<std::uint32_t>(*names + i * 4);
            const auto index = view.read<std::uint16_t>(*ordinals + i * 2);
            if (!nameRva || !index) return;
            const auto name = view.name(*nameRva);
            if (!name) return;
            LoadedImage::Export item{std::string(*name), 0, false};
            if (*index < *functionCount) {
                const auto rva = view.read<std::uint32_t>(*functions + std::uint64_t{*index} * 4);
                if (!rva) return;
                item.rva = *rva;
                // An address inside the export directory names another library's function.
                item.forwarded = *rva >= directory.virtualAddress && *rva < at + directory.size;
                item.valid = *rva < image->headers_.sizeOfImage;
            }
            image->exports_.push_back(std::move(item));
        }
    }

    bool protectSections() {
        const ImageHeaders& headers = image->headers_;
        for (const ImageSection& section : headers.sections) {
            std::uint8_t* start = image->base_ + section.virtualAddress;
            const std::uint64_t room = image->size_ - section.virtualAddress;
            if (section.characteristics & kSectionDiscardable) {
                const std::uint64_t size = std::min(RoundUp(section.sizeOfRawData, PageSize()), room);
                if (size == 0) continue;
                if (madvise(start, size, MADV_DONTNEED) != 0 || mprotect(start, size, PROT_NONE) != 0)
                    return false;
                continue;
            }
            const std::uint32_t sectionSize =
                section.sizeOfRawData != 0 ? section.sizeOfRawData : section.virtualSize;
            const std::uint64_t size = std::min(RoundUp(sectionSize, PageSize()), room);
            if (size == 0) continue;
            if (mprotect(start, size, ProtectionFor(section.characteristics)) != 0) return false;
        }
        return true;
    }

    bool attach() {
        if (image->headers_.addressOfEntryPoint == 0) return true;
        const auto entry = reinterpret_cast<DllEntry>(image->base_ + image->headers_.addressOfEntryPoint);
        if (!entry(image->base_, kDllProcessAttach, nullptr)) return false;
        image->initialized_ = true;
        return true;
    }
};

LoadedImage::LoadedImage(Key, std::uint8_t* base, std::size_t size, ImageHeaders headers)
    : base_(base), size_(size), headers_(std::move(headers)) {}

LoadedImage::~LoadedImage() {
    if (initialized_) {
        reinterpret_cast<DllEntry>(base_ + headers_.addressOfEntryPoint)(base_, kDllProcessDetach, nullptr);
        initialized_ = false;
    }
    munmap(base_, size_);
}

std::unique_ptr<LoadedImage> LoadImageFromMemory(std::span<const std::uint8_t> image,
                                                 const ImportResolver& resolver, LoadOptions options) {
    auto headers = ParseImageHeaders(image);
    if (!headers || headers->machine != kMachineAmd64 || !headers->pe32Plus) return nullptr;
    // TLS callbacks and per-thread data would need hooks into every thread we start.
    if (headers->directory(kTlsDirectory).size != 0) return nullptr;
    if (headers->addressOfEntryPoint >= headers->sizeOfImage) return nullptr;
    // Protections are set per page, so every section must start on one.
    for (const ImageSection& section : headers->sections)
        if (section.virtualAddress % PageSize() != 0) return nullptr;

    ImageBuilder builder{image, resolver, nullptr};
    if (!builder.reserve(*headers) || !builder.mapHeadersAndSections() || !builder.relocate() ||
        !builder.bindImports())
        return nullptr;
    builder.readExports();
    if (!builder.protectSections()) return nullptr;

    if (options.callEntry && !builder.attach()) return nullptr;
    return std::move(builder.image);
}

void* FindExport(const LoadedImage& image, std::string_view name) {
    for (const LoadedImage::Export& item : image.exports_) {
        if (item.name != name) continue;
        if (!item.valid || item.forwarded) return nullptr;
        return image.base_ + item.rva;
    }
    return nullptr;
}

void FreeLoadedImage(std::unique_ptr<LoadedImage>& image) {
    image.reset();
}

} // namespace sonavo::os
