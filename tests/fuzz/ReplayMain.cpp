// Runs a fuzz harness once over every file given, or every file in the
// directories given: the corpus of a fuzz target replayed as a normal test,
// in every build, so that an input that once crashed stays fixed.

#include "FuzzSupport.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

static bool replay(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exactly sized copy, as libFuzzer passes it, so that reads past the
    // end are caught by the sanitizers.
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
    if (!bytes.empty())
        std::memcpy(copy, bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(copy, bytes.size());
    std::free(copy);
    return true;
}

int main(int argc, char** argv)
{
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const fs::path p(argv[i]);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            for (const auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else {
            files.push_back(p);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no input to replay\n");
        return 1;
    }
    int fakeArgc = 1;
    char** fakeArgv = argv;
    LLVMFuzzerInitialize(&fakeArgc, &fakeArgv);
    size_t done = 0;
    for (const fs::path& f : files) {
        std::fprintf(stderr, "replay %s\n", f.c_str());
        if (!replay(f))
            return 1;
        ++done;
    }
    std::printf("%zu inputs replayed\n", done);
    return 0;
}
