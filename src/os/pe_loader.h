// Loads a Windows DLL image (PE32+, x86-64) straight from memory and runs it in this process:
// sections mapped with mmap, relocations applied, imports bound to functions the program
// supplies, protections set per section, the entry called with DLL_PROCESS_ATTACH. Code in the
// image and the program's functions it imports use the Microsoft x64 calling convention
// (__attribute__((ms_abi))). The image counts as outside input: every read from it is bounds
// checked, and a malformed image gives an empty result with nothing left mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonavo::os {

// One imported function: by name, or by ordinal when the name is empty.
struct ImportSymbol {
    std::string_view name;
    std::uint16_t ordinal = 0;
    bool byOrdinal() const { return name.empty(); }
};

// Gives the address of an imported function of `library` (the name as the image writes it),
// or nullptr when the program has no such function; nullptr aborts the load.
using ImportResolver = std::function<void*(std::string_view library, const ImportSymbol& symbol)>;

// A function the program offers to images under a library name. Library names are matched
// without regard to letter case ("Host.DLL" finds "host.dll"), function names exactly.
struct HostFunction {
    std::string_view library;
    std::string_view name;
    void* address = nullptr;
};

// A resolver over a fixed table of host functions (the table must outlive the resolver).
ImportResolver MakeHostResolver(std::span<const HostFunction> functions);

// What the loader reads from an image's headers before it maps anything.
struct ImageSection {
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t sizeOfRawData = 0;
    std::uint32_t pointerToRawData = 0;
    std::uint32_t characteristics = 0;
};

struct DataDirectory {
    std::uint32_t virtualAddress = 0;
    std::uint32_t size = 0;
};

struct ImageHeaders {
    std::uint32_t ntHeadersOffset = 0; // e_lfanew
    std::uint16_t machine = 0;
    std::uint16_t fileCharacteristics = 0;
    bool pe32Plus = false;
    std::uint64_t imageBase = 0;
    std::uint32_t addressOfEntryPoint = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::uint32_t sizeOfInitializedData = 0;
    std::uint32_t sizeOfUninitializedData = 0;
    std::uint32_t imageBaseFieldOffset = 0; // offset of ImageBase from the file start
    std::vector<DataDirectory> directories; // up to 16
    std::vector<ImageSection> sections;

    DataDirectory directory(std::size_t index) const {
        return index < directories.size() ? directories[index] : DataDirectory{};
    }
};

// Reads and checks the DOS header, NT headers and section table of a PE32 or PE32+ image:
// every field and range lies inside the image, sections lie inside SizeOfImage. Empty when
// the image is malformed. Says nothing about whether the image can run here.
std::optional<ImageHeaders> ParseImageHeaders(std::span<const std::uint8_t> image);

// An image mapped into this process. Destroying it undoes the load (FreeLoadedImage): the
// entry is called with DLL_PROCESS_DETACH when the attach had succeeded, then the mapping
// is released.
class LoadedImage {
  public:
    ~LoadedImage();
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    // The NT headers inside the mapped copy.
    const std::uint8_t* headers() const { return base_ + headers_.ntHeadersOffset; }
    std::uint8_t* imageBase() const { return base_; }
    std::size_t imageSize() const { return size_; }
    std::uint64_t preferredBase() const { return headers_.imageBase; }
    // The libraries whose functions were bound, as the image names them.
    const std::vector<std::string>& importedModules() const { return importedModules_; }
    int importedModuleCount() const { return static_cast<int>(importedModules_.size()); }
    bool initialized() const { return initialized_; }

  private:
    // Only the loader makes one: the destructor releases the mapping it was given.
    struct Key {
        explicit Key() = default;
    };
    struct Export {
        std::string name;
        std::uint32_t rva = 0;
        bool forwarded = false;
        bool valid = false;
    };
    friend struct ImageBuilder;
    friend void* FindExport(const LoadedImage& image, std::string_view name);

    std::uint8_t* base_;
    std::size_t size_;
    ImageHeaders headers_;
    std::vector<std::string> importedModules_;
    std::vector<Export> exports_; // in the order of the image's name table
    bool initialized_ = false;

  public:
    LoadedImage(Key, std::uint8_t* base, std::size_t size, ImageHeaders headers);
};

struct LoadOptions {
    // Off only for inspecting an image without running any of its code.
    bool callEntry = true;
};

// Maps the DLL image held in `image` (its whole bytes: the size bounds every read), binds its
// imports through `resolver` and runs its entry. Empty when the image is malformed, is not
// an x86-64 image, has a TLS directory, must move but carries no relocations, names an import
// the resolver does not know, or its entry reports failure; nothing stays mapped then.
std::unique_ptr<LoadedImage> LoadImageFromMemory(std::span<const std::uint8_t> image,
                                                 const ImportResolver& resolver, LoadOptions options = {});

// Address of the function exported under exactly `name` (case-sensitive), or nullptr: also for
// an image without exports and for an export forwarded to another library.
void* FindExport(const LoadedImage& image, std::string_view name);

// Undoes a load; the pointer is empty afterwards.
void FreeLoadedImage(std::unique_ptr<LoadedImage>& image);

} // namespace sonavo::os
