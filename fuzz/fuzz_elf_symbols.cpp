// The ELF reader that decides whether a file is a token library: section
// headers, the dynamic segment, hash tables and symbol names of any file.
// Beyond not crashing or reading outside the input (ASan), every name it
// returns must be a string that lies in the input.
#include "LibraryGuard.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    std::string why;
    const bool ok = libguard::ElfDefinedFunctions(data, size, &names, &why);
    if (!ok && why.empty()) {
        std::fprintf(stderr, "fuzz_elf_symbols: refusal without a reason\n");
        std::abort();
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const std::string& n : names) {
        if (bytes.find(n + '\0') == std::string::npos) {
            std::fprintf(stderr, "fuzz_elf_symbols: a name that is not in the input\n");
            std::abort();
        }
    }
    libguard::ElfDefinesAll(data, size, libguard::RequiredEntryPoints(libguard::Interface::kPkcs11), &why);
    return 0;
}
