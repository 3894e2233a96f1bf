/*
 * Maps small Windows images into the running test program with LoadImageFromMemory, then checks
 * the mapped bytes and calls the images' exports. The expected values come from FileLayout, which
 * reads the same file bytes on its own, and from the global host record, which the images fill by
 * calling back through the resolver. Tests that must see an image move hold its preferred base
 * with an OccupiedRange before they load. Failure tests compare the process mappings before and
 * after, and a seeded mutation run feeds damaged images to the parser and the loader. When a skin
 * library is configured, the same loader runs it and a host function records each style sheet it
 * applies.
 */
#include "os/pe_loader.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace {

using namespace sonavo::os;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector instead of an error, so the probe's size is
// checked in SetUp before anything indexes into it.
Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ReadImage(const std::string& name) {
    return ReadFileBytes(std::string(SONAVO_PE_IMAGES_DIR) + "/" + name);
}

// Copies through memcpy because header fields and relocation slots need not be aligned for T.
// There is no bounds check: the caller must know that offset + sizeof(T) lies inside the bytes.
// Values are taken in host byte order, which matches the file on a little-endian machine.
template <typename T> T Get(const Bytes& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Overwrites sizeof(T) bytes in place and never grows the vector. T is spelled out at the calls
// because it decides how many bytes of the header change.
template <typename T> void Put(Bytes& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// A separate, minimal reading of the test images' own layout (PE32+ only), so the tests do
// not take the loader's word for where things are.
struct FileLayout {
    std::size_t ntHeaders = 0;
    std::size_t optionalHeader = 0;
    std::uint64_t imageBase = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sectionAlignment = 0;
    struct Section {
        std::string name;
        std::uint32_t virtualAddress, virtualSize, rawSize, rawPointer, characteristics;
    };
    std::vector<Section> sections;

    // Trusts the file completely: offsets are followed without range checks, so it must be given
    // an intact image. Tests that damage the headers build the layout first.
    explicit FileLayout(const Bytes& file) {
        ntHeaders = Get<std::uint32_t>(file, 0x3c);
        // The optional header follows the 4-byte signature and the 20-byte file header.
        optionalHeader = ntHeaders + 24;
        imageBase = Get<std::uint64_t>(file, optionalHeader + 24);
        sectionAlignment = Get<std::uint32_t>(file, optionalHeader + 32);
        sizeOfImage = Get<std::uint32_t>(file, optionalHeader + 56);
        // The section table starts where the optional header ends, and that header's length is
        // itself a field of the file header, so it is read and not assumed.
        const std::size_t table = optionalHeader + Get<std::uint16_t>(file, ntHeaders + 20);
        for (std::size_t i = 0; i < Get<std::uint16_t>(file, ntHeaders + 6); ++i) {
            const std::size_t at = table + i * 40;
            // A section name fills 8 bytes and has no terminating zero when it uses them all,
            // hence strnlen. The address at +12 is read before the size at +8 to match the member
            // order of Section.
            sections.push_back({std::string(reinterpret_cast<const char*>(&file[at]),
                                            strnlen(reinterpret_cast<const char*>(&file[at]), 8)),
                                Get<std::uint32_t>(file, at + 12), Get<std::uint32_t>(file, at + 8),
                                Get<std::uint32_t>(file, at + 16), Get<std::uint32_t>(file, at + 20),
                                Get<std::uint32_t>(file, at + 36)});
        }
    }
    // In PE32+ the directory table begins 112 bytes into the optional header, with 8 bytes per
    // entry: a 4-byte RVA, then a 4-byte size. Index 12 is therefore at optionalHeader + 208.
    std::size_t directoryOffset(int index) const { return optionalHeader + 112 + index * 8; }
    // The returned reference points into sections, so it is valid only as long as the layout. An
    // absent name throws, which fails the test at once.
    const Section& section(const std::string& name) const {
        for (const Section& s : sections)
            if (s.name == name) return s;
        throw std::runtime_error("no section " + name);
    }
    // Turns an address in the mapped image into a position in the file. With a section at RVA
    // 0x2000 and raw data at 0x600, RVA 0x2010 gives 0x610. An address in a part that has no bytes
    // in the file throws.
    std::size_t fileOffset(std::uint32_t rva) const {
        for (const Section& s : sections)
            if (rva >= s.virtualAddress && rva < s.virtualAddress + s.rawSize)
                return s.rawPointer + rva - s.virtualAddress;
        throw std::runtime_error("rva outside raw data");
    }
};

// RVAs of the 64-bit absolute relocation slots, read from the file's .reloc section.
std::vector<std::uint32_t> Dir64Slots(const Bytes& file, const FileLayout& layout) {
    std::vector<std::uint32_t> slots;
    const auto& reloc = layout.section(".reloc");
    // Bounded by virtualSize, the length of the real relocation data, since rawSize also counts
    // the padding up to the file alignment.
    for (std::size_t block = reloc.rawPointer; block + 8 <= reloc.rawPointer + reloc.virtualSize;) {
        const auto page = Get<std::uint32_t>(file, block);
        const auto size = Get<std::uint32_t>(file, block + 4);
        // A block size below 8 cannot even cover the block's own header, and a size of 0 would
        // keep the loop on the same block for ever.
        if (page == 0 || size < 8) break;
        for (std::size_t entry = block + 8; entry < block + size; entry += 2) {
            const auto value = Get<std::uint16_t>(file, entry);
            // The top four bits are the type, 10 being a 64-bit address, and the low twelve are
            // the offset in the page. Entry 0xA010 in page 0x3000 yields slot 0x3010. Padding
            // entries have type 0 and are passed over.
            if (value >> 12 == 10) slots.push_back(page + (value & 0xfff));
        }
        block += size;
    }
    return slots;
}

// The anonymous mappings where a loaded image can land: below 4 GiB (the test images'
// preferred bases) and in the kernel's mmap area. Equal before and after a failed load when the
// loader left nothing mapped. (Sanitizer allocators keep their regions elsewhere.)
std::string Mappings() {
    std::ifstream in("/proc/self/maps");
    std::string line, kept;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        // The range reads "start-end" in hex; stoull stops at the dash, which leaves the start
        // address.
        const std::uint64_t start = std::stoull(range, nullptr, 16);
        // Mappings with a path, such as files, the heap and the stack, are dropped, as they may
        // change for reasons unrelated to the loader.
        if (path.empty() && (start < (1ull << 32) || start >= 0x700000000000ull)) kept += line + "\n";
    }
    return kept;
}

// Keeps an address range taken for as long as it lives.
class OccupiedRange {
  public:
    // MAP_FIXED_NOREPLACE makes the call fail when something already occupies the range, where
    // plain MAP_FIXED would silently replace it. PROT_NONE is enough, because the range only has
    // to be unavailable. Check held() before relying on it.
    OccupiedRange(std::uint64_t address, std::size_t length) : length_(length) {
        address_ = mmap(reinterpret_cast<void*>(address), length, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    // The tests construct the object in place inside an optional, so one object owns the mapping
    // and unmaps it once.
    ~OccupiedRange() {
        if (address_ != MAP_FAILED) munmap(address_, length_);
    }
    bool held() const { return address_ != MAP_FAILED; }

  private:
    void* address_;
    std::size_t length_;
};

// What the probe image passed to the host functions.
struct HostRecord {
    // Entry reasons in the order of the calls: 1 for attach, 0 for detach.
    std::vector<int> notes;
    int a = 0;
    long long b = 0;
    double c = 0;
    std::string d;
    int e = 0;
};
// Global because the image calls plain function pointers that carry no context. It has to be
// cleared before each load whose calls are to be checked.
HostRecord host;

// The image was built for the Windows calling convention, so a function it calls must use ms_abi
// or the arguments would be read from the wrong registers. With noexcept, an exception ends the
// program instead of unwinding through the image's frames.
__attribute__((ms_abi)) void HostNote(int reason) noexcept {
    host.notes.push_back(reason);
}

__attribute__((ms_abi)) double HostMix(int a, long long b, double c, const char* d, int e) noexcept {
    host.a = a;
    host.b = b;
    host.c = c;
    // Copies the text, so the record does not depend on the caller's pointer afterwards.
    host.d = d;
    host.e = e;
    return a + static_cast<double>(b) + c + e;
}

const HostFunction kTestHost[] = {
    {"test_host.dll", "HostNote", reinterpret_cast<void*>(&HostNote)},
    {"test_host.dll", "HostMix", reinterpret_cast<void*>(&HostMix)},
};
// HostMix is left out although the probe imports it, so a load against this table meets a name it
// cannot resolve.
const HostFunction kHostWithoutMix[] = {
    {"TEST_HOST.DLL", "HostNote", reinterpret_cast<void*>(&HostNote)},
};

using GreetingFunction = const char*(__attribute__((ms_abi)) *)(int index);
using CurrentFunction = const char*(__attribute__((ms_abi)) *)();
using OperationFunction = int(__attribute__((ms_abi)) *)(int which, int x);
using MixFunction = double(__attribute__((ms_abi)) *)(int a, long long b, double c, const char* d, int e);

// F must be one of the ms_abi pointer types above, as nothing checks it against the real function.
// A missing export comes through as a null pointer of type F.
template <typename F> F Export(const LoadedImage& image, const char* name) {
    return reinterpret_cast<F>(FindExport(image, name));
}

class PeLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = {};
        probe = ReadImage("probe.dll");
        // A fatal failure here keeps the test body from running, so later header reads never touch
        // an empty or tiny buffer.
        ASSERT_GT(probe.size(), 1024u) << "test image missing: " << SONAVO_PE_IMAGES_DIR;
    }

    // Gives null when the image is refused, so callers assert on the result before using it.
    std::unique_ptr<LoadedImage> load(const Bytes& image) {
        return LoadImageFromMemory(image, MakeHostResolver(kTestHost));
    }

    Bytes probe;
};

TEST_F(PeLoaderTest, MapsAtPreferredBaseOrElsewhereChangingOnlyAbsoluteAddresses) {
    const FileLayout layout(probe);
    const std::vector<std::uint32_t> slots = Dir64Slots(probe, layout);
    ASSERT_FALSE(slots.empty()) << "the probe image should carry absolute addresses";
    // Directory 12 is the import address table. Its bytes are excluded from the comparison below.
    const auto iatAt = Get<std::uint32_t>(probe, layout.directoryOffset(12));
    const auto iatSize = Get<std::uint32_t>(probe, layout.directoryOffset(12) + 4);

    for (const bool occupyPreferred : {false, true}) {
        SCOPED_TRACE(occupyPreferred ? "preferred range taken" : "preferred range free");
        std::optional<OccupiedRange> occupied;
        if (occupyPreferred) {
            // One page at the base is enough: the image needs its whole range in one piece, so it
            // cannot land there any more.
            occupied.emplace(layout.imageBase, 4096);
            ASSERT_TRUE(occupied->held());
        }
        auto image = load(probe);
        ASSERT_TRUE(image);
        const std::uint64_t base = reinterpret_cast<std::uintptr_t>(image->imageBase());
        EXPECT_EQ(base == layout.imageBase, !occupyPreferred);
        EXPECT_EQ(image->preferredBase(), layout.imageBase);
        // Unsigned on purpose: when the image lands below its preferred base the delta wraps, and
        // adding it to a slot wraps back to the right address.
        const std::uint64_t delta = base - layout.imageBase;

        // Every byte of every kept section is the file's, except the 64-bit absolute slots,
        // which moved by exactly the delta, and the import address table, which now holds
        // the host functions.
        for (const auto& section : layout.sections) {
            // Sections without file bytes have nothing to compare, and 0x02000000 marks a section
            // as discardable, which the loader need not keep once the image is set up.
            if (section.rawSize == 0 || (section.characteristics & 0x02000000)) continue;
            for (std::uint32_t rva = section.virtualAddress; rva < section.virtualAddress + section.rawSize;
                 ++rva) {
                if (rva >= iatAt && rva < iatAt + iatSize) continue;
                bool inSlot = false;
                // A slot covers eight bytes, and a byte anywhere within one is left to the
                // whole-value check further down.
                for (std::uint32_t slot : slots)
                    inSlot = inSlot || (rva >= slot && rva < slot + 8);
                if (inSlot) continue;
                ASSERT_EQ(image->imageBase()[rva], probe[layout.fileOffset(rva)])
                    << section.name << " rva " << std::hex << rva;
            }
        }
        for (std::uint32_t slot : slots) {
            std::uint64_t mapped;
            std::memcpy(&mapped, image->imageBase() + slot, 8);
            EXPECT_EQ(mapped, Get<std::uint64_t>(probe, layout.fileOffset(slot)) + delta) << std::hex << slot;
        }
        // The base stored in the mapped header must name the real address, also after a move.
        std::uint64_t headerBase;
        std::memcpy(&headerBase, image->imageBase() + layout.optionalHeader + 24, 8);
        EXPECT_EQ(headerBase, base);

        // The relocated pointers work from inside the image.
        const auto greeting = Export<GreetingFunction>(*image, "Greeting");
        ASSERT_NE(greeting, nullptr);
        EXPECT_STREQ(greeting(0), "alpha");
        EXPECT_STREQ(greeting(1), "beta");
        EXPECT_STREQ(greeting(2), "gamma");
        EXPECT_STREQ(Export<CurrentFunction>(*image, "Current")(), "start");
        const auto operation = Export<OperationFunction>(*image, "ApplyOperation");
        // These calls go through the image's table of function pointers: 0 selects Twice, giving 2
        // * 21 = 42, and 1 selects Square, giving 12 * 12 = 144. An entry that was not relocated
        // would jump to the old base.
        EXPECT_EQ(operation(0, 21), 42);
        EXPECT_EQ(operation(1, 12), 144);
    }
}

TEST_F(PeLoaderTest, SectionWithoutRawDataReadsAsZerosOverOneAlignmentBlock) {
    const FileLayout layout(probe);
    const auto& bss = layout.section(".bss");
    // Guards the premise: with bytes in the file for this section, the zeros could simply have
    // been copied.
    ASSERT_EQ(bss.rawSize, 0u);
    auto image = load(probe);
    ASSERT_TRUE(image);
    const std::uint8_t* block = image->imageBase() + bss.virtualAddress;
    // Counts zeros over the block, so a single stray byte makes the total fall short.
    EXPECT_EQ(std::count(block, block + layout.sectionAlignment, 0),
              static_cast<long>(layout.sectionAlignment));
}

TEST_F(PeLoaderTest, ImportsReachHostFunctionsWithTheirArguments) {
    struct Case {
        int a;
        long long b;
        double c;
        const char* d;
        int e; // the fifth argument travels on the stack
    };
    // The values expose truncation and lost signs: b needs more than 32 bits, c has a fraction, e
    // reaches the largest int, and the text is empty once.
    const Case cases[] = {
        {7, 1LL << 40, 2.5, "text", -9},
        {-1, -123456789012LL, -0.125, "", 2147483647},
    };
    auto image = load(probe);
    ASSERT_TRUE(image);
    // The probe imports two functions from this library, yet the library is listed once.
    EXPECT_EQ(image->importedModules(), std::vector<std::string>{"test_host.dll"});
    EXPECT_EQ(image->importedModuleCount(), 1);
    const auto mix = Export<MixFunction>(*image, "CallHostMix");
    ASSERT_NE(mix, nullptr);
    for (const Case& c : cases) {
        const double result = mix(c.a, c.b, c.c, c.d, c.e);
        EXPECT_EQ(host.a, c.a);
        EXPECT_EQ(host.b, c.b);
        EXPECT_EQ(host.c, c.c);
        EXPECT_EQ(host.d, c.d);
        EXPECT_EQ(host.e, c.e);
        // Exact comparison is sound because the terms are multiples of 1/8 and the sums fit a
        // double without rounding. The first case gives 2^40 + 7 + 2.5 - 9 + 0.25 =
        // 1099511627776.75. The 0.25 is added by the image, which shows that its return value
        // travelled back too.
        EXPECT_EQ(result, c.a + static_cast<double>(c.b) + c.c + c.e + 0.25);
    }
}

TEST_F(PeLoaderTest, EntrySeesAttachAndOnFreeDetach) {
    // Must be taken before the load, since it is the state that freeing has to restore.
    const std::string before = Mappings();
    auto image = load(probe);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->initialized());
    EXPECT_EQ(host.notes, std::vector<int>{1});
    // Takes the pointer by reference and leaves it null, so the caller keeps no handle to unmapped
    // memory.
    FreeLoadedImage(image);
    EXPECT_FALSE(image);
    EXPECT_EQ(host.notes, (std::vector<int>{1, 0}));
    EXPECT_EQ(Mappings(), before);
}

TEST_F(PeLoaderTest, FailedLoadsGiveNothingAndLeaveNothingMapped) {
    const FileLayout layout(probe);
    const std::size_t lfanew = layout.ntHeaders;
    const std::size_t relocBlock = layout.section(".reloc").rawPointer;
    // The furthest end of raw data in the file. Cutting 100 bytes before it leaves the headers
    // whole but the last section short.
    std::size_t rawEnd = 0;
    for (const auto& section : layout.sections)
        rawEnd = std::max<std::size_t>(rawEnd, section.rawPointer + section.rawSize);
    struct Case {
        const char* name;
        const char* file;
        // A std::function, because some of the changes capture offsets computed from the intact
        // probe.
        std::function<void(Bytes&)> damage;
        bool hostWithoutMix;
        bool occupyPreferred;
        std::vector<int> expectedNotes; // entry calls seen
    };
    // The damaged relocation blocks are paired with a taken base, as relocations matter only when
    // the image has to move. In the case where the entry reports failure, the notes hold just 1:
    // attach was called and no detach followed.
    const Case cases[] = {
        {"unresolved import", "probe.dll", [](Bytes&) {}, true, false, {}},
        {"not MZ", "probe.dll", [](Bytes& b) { b[0] = 'Z'; }, false, false, {}},
        {"e_lfanew past the end",
         "probe.dll",
         [](Bytes& b) { Put<std::uint32_t>(b, 0x3c, 0xfffffff0u); },
         false,
         false,
         {}},
        {"e_lfanew on no signature",
         "probe.dll",
         [](Bytes& b) { Put<std::uint32_t>(b, 0x3c, 0x40); },
         false,
         false,
         {}},
        {"cut inside the headers", "probe.dll", [&](Bytes& b) { b.resize(lfanew + 100); }, false, false, {}},
        {"cut inside the sections", "probe.dll", [&](Bytes& b) { b.resize(rawEnd - 100); }, false, false, {}},
        {"x86 machine",
         "probe.dll",
         [&](Bytes& b) { Put<std::uint16_t>(b, lfanew + 4, 0x14c); },
         false,
         false,
         {}},
        {"arm64 machine",
         "probe.dll",
         [&](Bytes& b) { Put<std::uint16_t>(b, lfanew + 4, 0xaa64); },
         false,
         false,
         {}},
        {"TLS directory",
         "probe.dll",
         [&](Bytes& b) {
             // Directory 9 describes thread-local storage. A nonzero address and size make the
             // image claim that it needs it, and the loader refuses such an image.
             Put<std::uint32_t>(b, layout.directoryOffset(9), 0x2000);
             Put<std::uint32_t>(b, layout.directoryOffset(9) + 4, 0x28);
         },
         false,
         false,
         {}},
        {"relocation block shorter than its header",
         "probe.dll",
         [&](Bytes& b) { Put<std::uint32_t>(b, relocBlock + 4, 4); },
         false,
         true,
         {}},
        {"relocation block past the directory",
         "probe.dll",
         [&](Bytes& b) { Put<std::uint32_t>(b, relocBlock + 4, 0x10000); },
         false,
         true,
         {}},
        {"entry reports failure", "failing.dll", [](Bytes&) {}, false, false, {1}},
        {"must move, relocations stripped",
         "fixed.dll",
         [](Bytes& b) { b[FileLayout(b).ntHeaders + 22] |= 1; },
         false,
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = {};
        Bytes image = ReadImage(c.file);
        // Read before the damage, since FileLayout would follow a broken header offset out of the
        // buffer.
        const FileLayout original(image);
        c.damage(image);
        std::optional<OccupiedRange> occupied;
        if (c.occupyPreferred) {
            occupied.emplace(original.imageBase, 4096);
            ASSERT_TRUE(occupied->held());
        }
        // Taken after the range is occupied, so that mapping appears in both snapshots and cancels
        // out.
        const std::string before = Mappings();
        // The conditional needs a common type: the two host tables are arrays of different
        // lengths, so one is made a span explicitly and the other converts to it.
        auto loaded = LoadImageFromMemory(
            image,
            MakeHostResolver(c.hostWithoutMix ? std::span<const HostFunction>(kHostWithoutMix) : kTestHost));
        EXPECT_FALSE(loaded);
        EXPECT_EQ(Mappings(), before);
        EXPECT_EQ(host.notes, c.expectedNotes);
    }
}

TEST_F(PeLoaderTest, ImagesThatMayMoveOrStayLoad) {
    struct Case {
        const char* name;
        const char* file;
        std::function<void(Bytes&, const FileLayout&)> change;
        bool occupyPreferred;
    };
    // Bit 0 of the file header's characteristics says that relocations were stripped. An image so
    // marked may still load, but only at its preferred base.
    const auto stripRelocations = [](Bytes& b, const FileLayout& l) { b[l.ntHeaders + 22] |= 1; };
    const Case cases[] = {
        {"no relocations, at its base, flagged stripped", "fixed.dll", stripRelocations, false},
        {"no relocations and no absolute addresses, moved", "fixed.dll", [](Bytes&, const FileLayout&) {},
         true},
        {"library names match in any letter case", "probe.dll", [](Bytes&, const FileLayout&) {}, false},
        {"import list running past the image", "plain.dll",
         [](Bytes& b, const FileLayout& l) {
             // An import descriptor takes 20 bytes and only 12 remain before the end of the image,
             // so not even one fits. The load is still expected to succeed.
             Put<std::uint32_t>(b, l.directoryOffset(1), l.sizeOfImage - 12);
             Put<std::uint32_t>(b, l.directoryOffset(1) + 4, 12);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = ReadImage(c.file);
        const FileLayout layout(image);
        c.change(image, layout);
        std::optional<OccupiedRange> occupied;
        if (c.occupyPreferred) occupied.emplace(layout.imageBase, 4096);
        // The probe asks for "test_host.dll"; offer it as "TEST_HOST.DLL" and "Test_Host.Dll".
        const HostFunction upper[] = {{"TEST_HOST.DLL", "HostNote", reinterpret_cast<void*>(&HostNote)},
                                      {"Test_Host.Dll", "HostMix", reinterpret_cast<void*>(&HostMix)}};
        // The two functions of one library are offered under two different spellings, so each
        // entry has to match on its own.
        auto loaded = LoadImageFromMemory(image, MakeHostResolver(upper));
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(loaded->initialized());
        // Holds in both directions: the image stays at its base when that is free and lies
        // elsewhere when it is taken.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(loaded->imageBase()) == layout.imageBase,
                  !c.occupyPreferred);
    }
}

TEST_F(PeLoaderTest, ExportsAreFoundByExactNameOnly) {
    const Bytes forward = ReadImage("forward.dll");
    const Bytes plain = ReadImage("plain.dll");
    auto probeImage = load(probe);
    auto forwardImage = load(forward);
    // An empty host table is enough here, because this image imports nothing.
    auto plainImage = LoadImageFromMemory(plain, MakeHostResolver({}));
    ASSERT_TRUE(probeImage && forwardImage && plainImage);
    struct Case {
        const LoadedImage* image;
        const char* name;
        bool found;
    };
    // The misses cover wrong letter case, a prefix of a real name, a real name with one letter
    // more, and the empty name. A forwarded export counts as not found, since its code lives in
    // another library.
    const Case cases[] = {
        {probeImage.get(), "Greeting", true},   {probeImage.get(), "greeting", false},
        {probeImage.get(), "GREETING", false},  {probeImage.get(), "Greet", false},
        {probeImage.get(), "GreetingX", false}, {probeImage.get(), "", false},
        {forwardImage.get(), "Greeting", true}, {forwardImage.get(), "Elsewhere", false}, // forwarded
        {plainImage.get(), "DllMain", false},   {plainImage.get(), "Greeting", false},    // no exports
    };
    for (const Case& c : cases) {
        void* address = FindExport(*c.image, c.name);
        EXPECT_EQ(address != nullptr, c.found) << c.name;
        if (address) {
            // A found address must lie inside its own image; a wrongly added base or a forwarder
            // taken for code could point outside.
            EXPECT_GE(static_cast<std::uint8_t*>(address), c.image->imageBase());
            EXPECT_LT(static_cast<std::uint8_t*>(address), c.image->imageBase() + c.image->imageSize());
        }
    }
    // The probe exports the same name, so the call also shows that the lookup used the image it
    // was given.
    EXPECT_STREQ(Export<GreetingFunction>(*forwardImage, "Greeting")(1), "beta");
}

// Builds the headers of a 32-bit image by hand: the parser reads PE32 as well, and the loader
// refuses to run it here.
TEST(PeHeaderParser, ReadsPe32HeadersAndTheLoaderRefusesThem) {
    Bytes image(0x400, 0);
    image[0] = 'M';
    image[1] = 'Z';
    Put<std::uint32_t>(image, 0x3c, 0x80);
    Put<std::uint32_t>(image, 0x80, 0x00004550);
    Put<std::uint16_t>(image, 0x84, 0x14c);  // i386
    Put<std::uint16_t>(image, 0x86, 1);      // one section
    // 224 is 96 bytes of PE32 fields plus 16 directories of 8 bytes. PE32+ has 112 bytes before
    // the directories, so the two formats need different offsets.
    Put<std::uint16_t>(image, 0x94, 224);    // SizeOfOptionalHeader
    Put<std::uint16_t>(image, 0x96, 0x2102); // DLL, 32-bit, executable
    // The signature at 0x80 plus 24 bytes of signature and file header gives 0x98.
    const std::size_t opt = 0x98;
    Put<std::uint16_t>(image, opt, 0x10b);
    Put<std::uint32_t>(image, opt + 16, 0x1000); // entry
    // In PE32 the image base is a 4-byte field at +28, where PE32+ has 8 bytes at +24.
    Put<std::uint32_t>(image, opt + 28, 0x10000000);
    Put<std::uint32_t>(image, opt + 32, 0x1000);
    Put<std::uint32_t>(image, opt + 36, 0x200);
    Put<std::uint32_t>(image, opt + 56, 0x2000);
    Put<std::uint32_t>(image, opt + 60, 0x200);
    Put<std::uint32_t>(image, opt + 92, 16);
    // The table starts at 0x178 and its single entry ends at 0x1a0, within the 0x200 bytes
    // declared for the headers.
    const std::size_t section = opt + 224;
    std::memcpy(&image[section], ".text", 5);
    Put<std::uint32_t>(image, section + 8, 0x10);
    Put<std::uint32_t>(image, section + 12, 0x1000);
    Put<std::uint32_t>(image, section + 16, 0x200);
    // Raw data of 0x200 bytes from 0x200 ends at 0x400, exactly the size of the buffer, so the
    // unchanged image is well formed.
    Put<std::uint32_t>(image, section + 20, 0x200);
    Put<std::uint32_t>(image, section + 36, 0x60000020);
    image[0x200] = 0xc3;

    const auto headers = ParseImageHeaders(image);
    ASSERT_TRUE(headers);
    EXPECT_FALSE(headers->pe32Plus);
    EXPECT_EQ(headers->machine, 0x14c);
    EXPECT_EQ(headers->imageBase, 0x10000000u);
    EXPECT_EQ(headers->addressOfEntryPoint, 0x1000u);
    ASSERT_EQ(headers->sections.size(), 1u);
    EXPECT_EQ(headers->sections[0].pointerToRawData, 0x200u);
    EXPECT_EQ(headers->directories.size(), 16u);
    // Parsing succeeded above, so this refusal is about running the image and not about its
    // headers.
    EXPECT_FALSE(LoadImageFromMemory(image, MakeHostResolver({})));

    // A section reaching past SizeOfImage, or a section table past SizeOfHeaders, is malformed.
    Bytes tooLong = image;
    // In memory the section would end at 0x1000 + 0x1200 = 0x2200, past the image size of 0x2000.
    // Its raw data would also end at 0x1400, past the 0x400 bytes of the file.
    Put<std::uint32_t>(tooLong, section + 16, 0x1200);
    EXPECT_FALSE(ParseImageHeaders(tooLong));
    Bytes manySections = image;
    // Forty entries of 40 bytes would carry the table from 0x178 to 0x7b8, far beyond the headers'
    // 0x200 bytes.
    Put<std::uint16_t>(manySections, 0x86, 40);
    EXPECT_FALSE(ParseImageHeaders(manySections));
}

// Mutated images never crash the parser or the mapping steps (the entry is not run, since the
// mutated code could do anything).
TEST_F(PeLoaderTest, MutatedImagesNeverCrashTheLoader) {
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    int dummy = 0;
    // Answers any import, even a garbled name, so a damaged import table does not end the load
    // early. The address is that of an int and must never be called, which holds because no image
    // code runs in this test.
    const ImportResolver anything = [&dummy](std::string_view, const ImportSymbol&) -> void* {
        return &dummy;
    };
    const std::size_t headerSize = 0x400;
    int loadedCount = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes image = probe;
        const int mutations = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < mutations; ++i) {
            // Mostly the headers; sometimes the tables inside the sections.
            const std::size_t limit = random() % 4 == 0 ? image.size() : headerSize;
            const std::size_t at = random() % limit;
            // Three kinds of damage: a random byte, one flipped bit, or a 32-bit value that is
            // either all ones, to provoke overflow in sums, or small enough to pass for a
            // plausible offset or size.
            switch (random() % 3) {
            case 0:
                image[at] = static_cast<std::uint8_t>(random());
                break;
            case 1:
                image[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                break;
            default:
                // A 32-bit write does not fit in the last three bytes, so there this mutation does
                // nothing.
                if (at + 4 <= image.size())
                    Put<std::uint32_t>(image, at, random() % 2 ? 0xffffffffu : random() % 0x10000);
            }
        }
        // One round in ten also cuts the file to a random shorter length, which can be 0.
        if (random() % 10 == 0) image.resize(random() % image.size());
        (void)ParseImageHeaders(image);
        auto loaded = LoadImageFromMemory(image, anything, LoadOptions{.callEntry = false});
        if (loaded) {
            ++loadedCount;
            (void)FindExport(*loaded, "Greeting");
            (void)FindExport(*loaded, "Scratch");
        }
    }
    // Most single-byte changes leave a loadable image, so the later steps were reached too.
    EXPECT_GT(loadedCount, 100);
}

#ifdef SONAVO_SKIN_DLL
// The skin library, run through the loader with a plain host function in place of the
// application's style sheet.
std::vector<std::string> appliedSheets;

// Builds the string from pointer and length, so the text needs no terminating zero, and copies it
// because the record outlives the call.
__attribute__((ms_abi)) int RecordStyleSheet(const char* utf8, int length) noexcept {
    appliedSheets.emplace_back(utf8, static_cast<std::size_t>(length));
    return 1;
}

const HostFunction kSkinHost[] = {
    {"sonavo_host.dll", "HostApplyStyleSheet", reinterpret_cast<void*>(&RecordStyleSheet)},
};

using AttachResFunction = int(__attribute__((ms_abi)) *)(const unsigned char* data, int length,
                                                         const char* password);
using AdjustHsvFunction = int(__attribute__((ms_abi)) *)(int hue, int saturation, int brightness);
using AppliedHsvFunction = int(__attribute__((ms_abi)) *)(int* hue, int* saturation, int* brightness);

class SkinLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        appliedSheets.clear();
        library = ReadFileBytes(SONAVO_SKIN_DLL);
        // Mapped afresh for each test, so an attached skin or a colour adjustment does not carry
        // over from one test to the next.
        skin = LoadImageFromMemory(library, MakeHostResolver(kSkinHost));
        ASSERT_TRUE(skin);
        attach = Export<AttachResFunction>(*skin, "SkinH_AttachRes");
        adjust = Export<AdjustHsvFunction>(*skin, "SkinH_AdjustHSV");
        applied = Export<AppliedHsvFunction>(*skin, "SkinH_GetAppliedHSV");
        ASSERT_TRUE(attach && adjust && applied);
    }

    // Passes the length separately and works for the empty string too. The password is null unless
    // a test gives one.
    int attachText(const std::string& text, const char* password = nullptr) {
        return attach(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                      password);
    }

    Bytes library;
    // Owns the mapping that the three function pointers below lead into; they may be called only
    // while it is loaded.
    std::unique_ptr<LoadedImage> skin;
    AttachResFunction attach = nullptr;
    AdjustHsvFunction adjust = nullptr;
    AppliedHsvFunction applied = nullptr;
};

TEST_F(SkinLibraryTest, ColoursAreShiftedInHueSaturationAndBrightness) {
    // #336699 is hsl(210, 50%, 40%).
    const std::string skinText =
        ".SHE 1\r\n# a comment\r\ncolour base #336699\r\nQWidget { color: @base; }\r\n";
    struct Case {
        int hue, saturation, brightness;
        const char* colour;
    };
    // Hue wraps: 210 + 180 = 390 is 30, which gives #996633, and 540 gives the same. Saturation
    // stops at its lower end: -100 and -150 both leave the grey of 40% brightness, #666666.
    // Brightness ends in white or black.
    const Case cases[] = {
        {0, 0, 0, "#336699"},         {180, 0, 0, "#996633"},  {-150, 0, 0, "#999933"},
        {360 + 180, 0, 0, "#996633"}, {0, -100, 0, "#666666"}, {0, 100, 0, "#0066cc"},
        {0, 0, 100, "#ffffff"},       {0, 0, -100, "#000000"}, {0, -150, 0, "#666666"},
    };
    ASSERT_EQ(attachText(skinText), 1);
    ASSERT_EQ(appliedSheets.size(), 1u);
    // The signature, comment and colour lines are gone, the reference is replaced, and the CRLF
    // has become a plain newline.
    EXPECT_EQ(appliedSheets.back(), "QWidget { color: #336699; }\n");
    // The cases share one attached skin, and each must start from its original colours: the case
    // that turns everything black is followed by one expecting #666666, which could not be
    // recovered from black.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colour);
        EXPECT_EQ(adjust(c.hue, c.saturation, c.brightness), 1);
        EXPECT_EQ(appliedSheets.back(), std::string("QWidget { color: ") + c.colour + "; }\n");
        // 1000 occurs in none of the cases, so a value the call failed to write would show.
        int hue = 1000, saturation = 1000, brightness = 1000;
        EXPECT_EQ(applied(&hue, &saturation, &brightness), 1);
        // The adjustment is reported as it was given: 540 is not wrapped to 180, and -150 is not
        // limited to -100.
        EXPECT_EQ(hue, c.hue);
        EXPECT_EQ(saturation, c.saturation);
        EXPECT_EQ(brightness, c.brightness);
    }
}

TEST_F(SkinLibraryTest, AdjustmentBeforeAttachIsKeptForTheSkin) {
    int hue = 0, saturation = 0, brightness = 0;
    // Returns 0 while no skin is attached.
    EXPECT_EQ(applied(&hue, &saturation, &brightness), 0);
    // Also returns 0, as there is nothing to recolour yet, but the values are remembered: the
    // attach below yields #996633, the base colour turned by 180 degrees.
    EXPECT_EQ(adjust(180, 0, 0), 0);
    EXPECT_TRUE(appliedSheets.empty());
    ASSERT_EQ(attachText(".SHE 1\ncolour base #336699\nQLabel { color: @base; }"), 1);
    EXPECT_EQ(appliedSheets.back(), "QLabel { color: #996633; }\n");
}

TEST_F(SkinLibraryTest, BadSkinsAreRefusedAndKeepTheAttachedOne) {
    const std::string good = ".SHE 1\ncolour base #336699\nQWidget { color: @base; }\n";
    // In order: no text, a wrong signature, an undefined colour, five digits, a non-hex digit, a
    // missing hash sign, a name defined twice, a missing name, extra words after the colour, and a
    // single line of 30000 characters.
    const std::string bad[] = {
        "",
        "SHE. 1\ncolour base #336699\n",
        ".SHE 1\nQWidget { color: @missing; }\n",
        ".SHE 1\ncolour base #33669\nQWidget { color: @base; }\n",
        ".SHE 1\ncolour base #33669z\n",
        ".SHE 1\ncolour base 336699\n",
        ".SHE 1\ncolour base #336699\ncolour base #000000\n",
        ".SHE 1\ncolour #336699\n",
        ".SHE 1\ncolour base #336699 trailing\n",
        ".SHE 1\n" + std::string(30000, 'x') + "\n",
    };
    ASSERT_EQ(attachText(good), 1);
    for (const std::string& text : bad) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(attachText(text), 0);
        // Still one sheet, from the good skin: a refused text must not reach the host at all.
        EXPECT_EQ(appliedSheets.size(), 1u);
    }
    EXPECT_EQ(attach(nullptr, 10, nullptr), 0);
    // Recolouring now works on the good skin, which proves that the failed attempts did not
    // replace or clear it.
    EXPECT_EQ(adjust(180, 0, 0), 1);
    EXPECT_EQ(appliedSheets.back(), "QWidget { color: #996633; }\n");
}

TEST_F(SkinLibraryTest, DefaultSkinBecomesACompleteStyleSheet) {
    const Bytes skinFile = ReadFileBytes(SONAVO_SKIN_FILE);
    ASSERT_GT(skinFile.size(), 4u);
    ASSERT_EQ(std::string(skinFile.begin(), skinFile.begin() + 4), ".SHE");
    // Succeeds although a password is passed along with a plain skin file.
    EXPECT_EQ(attach(skinFile.data(), static_cast<int>(skinFile.size()), "ignored"), 1);
    ASSERT_EQ(appliedSheets.size(), 1u);
    const std::string& sheet = appliedSheets.back();
    for (const char* kind : {"QWidget", "QPushButton", "QLineEdit", "QTextEdit", "QCheckBox", "QRadioButton",
                             "QProgressBar", "QLabel"})
        EXPECT_NE(sheet.find(kind), std::string::npos) << kind;
    // A remaining @ would be a colour reference that was not replaced.
    EXPECT_EQ(sheet.find('@'), std::string::npos);
    // Style sheets spell the property "color", so this word could only come from a definition line
    // that leaked into the output.
    EXPECT_EQ(sheet.find("colour"), std::string::npos);
}
#endif

} // namespace
