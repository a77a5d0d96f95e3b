// Build-time helper: validates the image to embed (or makes the demo image) and writes it as a C++
// source that defines ff::BuiltinImage().
#include <fstream>
#include <iostream>
#include <string>

#include "image/demo_image.h"
#include "image/firmware_image.h"

namespace {

int WriteSource(const std::vector<std::uint8_t>& image, const char* out_path) {
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << "// Generated at build time. Do not edit.\n"
           "#include \"image/builtin_image.h\"\n\n"
           "namespace {\nconst std::uint8_t kImage[] = {\n";
    for (std::size_t i = 0; i < image.size(); ++i) {
        out << static_cast<unsigned>(image[i]) << (i % 32 == 31 ? ",\n" : ",");
    }
    out << "0};\n}  // namespace\n\n"
           "std::span<const std::uint8_t> ff::BuiltinImage() {\n"
           "    return {kImage, "
        << image.size() << "};\n}\n";
    out.close();
    if (!out) {
        std::cerr << "embed_image: cannot write " << out_path << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--demo") {
        const ff::BuiltImage demo = ff::DemoImage();
        if (demo.bytes.empty()) {
            std::cerr << "embed_image: demo image refused: " << demo.error << "\n";
            return 1;
        }
        return WriteSource(demo.bytes, argv[2]);
    }
    if (argc == 4 && std::string(argv[1]) == "--image") {
        const ff::FileRead file = ff::ReadWholeImageFile(argv[2]);
        const ff::ImageVerdict verdict =
            file.failure ? *file.failure : ff::ValidateImage(file.bytes);
        if (!verdict.accepted()) {
            std::cerr << "embed_image: " << argv[2] << " is not a valid firmware image: "
                      << verdict.reason << "\n";
            return 1;
        }
        return WriteSource(file.bytes, argv[3]);
    }
    std::cerr << "usage: embed_image --demo OUT.cpp | --image FILE OUT.cpp\n";
    return 2;
}
