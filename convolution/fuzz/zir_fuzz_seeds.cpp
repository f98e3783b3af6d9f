// Writes the seed corpus of zir_fuzz: small, valid containers (with and
// without a picture, with an odd IR length, with no IR at all).
//
//   zir_fuzz_seeds <corpus folder>
#include "zir_container.h"

#include <cstdio>
#include <string>

namespace {

bool write(const std::string& path, int width, int height, int irLength, int irCount) {
  ZirContainer c;
  c.SetName("SEED");
  c.SetCollection("fuzz");
  c.SetDescription("seed\ncontainer");
  c.SetHeaderValue(1.5f);
  c.SetSampleRate(48000);
  c.SetInputCount(2);
  c.SetOutputCount(irCount / 2);
  unsigned char rgb[3 * 3 * 2] = {};
  for (unsigned i = 0; i < sizeof rgb; ++i) {
    rgb[i] = static_cast<unsigned char>(i * 13);
  }
  if (!c.SetPicture(width, height, rgb) || !c.SetIrLayout(irLength, irCount)) {
    return false;
  }
  for (int i = 0; i < irCount; ++i) {
    for (int n = 0; n < irLength; ++n) {
      c.GetIrBuffer(unsigned(i))[n] = 0.5f / float(n + 1 + i);
    }
    c.HandleBuffer(unsigned(i), false);
  }
  return c.Save(path) == ZirContainer::kOk;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zir_fuzz_seeds <corpus folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok = write(dir + "/seed_picture.zir", 3, 2, 4, 4) && write(dir + "/seed_plain.zir", 0, 0, 3, 2) &&
                  write(dir + "/seed_empty.zir", 1, 1, 0, 0) && write(dir + "/seed_eighteen.zir", 0, 5, 9, 18);
  return ok ? 0 : 1;
}
