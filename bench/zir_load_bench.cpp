// Loading the Large room from memory, deciphering included, as the
// convolution unit does it; its Triple DES beside OpenSSL's (DES-EDE3-ECB)
// on the same bytes in the same run.
//
//   zir_load_bench [runs]   (default 30)
//
// Cases: LoadFromMem alone; LoadFromMem plus HandleBuffer on the six IRs one
// convolution unit takes at most (group HL/HR with the added centre); the
// whole room (all 18 IRs); and the bare cipher on the room's 18 payloads,
// ours against OpenSSL with one key (their outputs must agree).
#include "BinaryData_rooms.h"
#include "des.h"
#include "zir_container.h"

#if QP_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median, p90, max;
};

Stats measure(int runs, const std::function<void()>& work) {
  for (int i = 0; i < 3; ++i) {
    work();
  }
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::size_t(double(ms.size() - 1) * 0.9)], ms.back()};
}

void print(const char* what, const Stats& s) {
  std::printf("%-44s median %7.2f ms   p90 %7.2f ms   max %7.2f ms\n", what, s.median, s.p90, s.max);
}

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "zir_load_bench: %s\n", what);
    std::exit(1);
  }
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const unsigned char* data = BinaryData::QPLarge_zir;
  const int size = BinaryData::QPLarge_zirSize;
  std::printf("Large room: %d bytes, %d runs each\n", size, runs);

  ZirContainer room;
  const Stats load = measure(runs, [&] { require(room.LoadFromMem(data, size, false) == 0, "load failed"); });
  print("LoadFromMem", load);

  // Group 3 with the added centre: IRs 5, 14, 6, 15, 0, 10.
  const unsigned unitIrs[] = {5, 14, 6, 15, 0, 10};
  const Stats unit = measure(runs, [&] {
    require(room.LoadFromMem(data, size, false) == 0, "load failed");
    for (unsigned i : unitIrs) {
      room.HandleBuffer(i, true);
    }
  });
  print("LoadFromMem + decipher 6 IRs (one unit)", unit);

  const Stats whole = measure(runs, [&] {
    require(room.LoadFromMem(data, size, false) == 0, "load failed");
    for (unsigned i = 0; i < 18; ++i) {
      room.HandleBuffer(i, true);
    }
  });
  print("LoadFromMem + decipher all 18 IRs", whole);

  // The bare cipher on the 18 payloads (whole blocks only), one key for both.
  require(room.LoadFromMem(data, size, false) == 0, "load failed");
  const std::size_t payload = std::size_t(room.GetIrLength()) * 4 / 8 * 8;
  std::vector<unsigned char> ours(payload * 18);
  for (unsigned i = 0; i < 18; ++i) {
    std::memcpy(&ours[i * payload], room.GetIrBuffer(i), payload);
  }
  const std::vector<unsigned char> stored = ours;
  unsigned char key[24];
  for (int i = 0; i < 24; ++i) {
    key[i] = static_cast<unsigned char>(0x31 + 7 * i);
  }
  const TripleDES cipher(reinterpret_cast<const char*>(key), true);
  const Stats mine = measure(runs, [&] {
    for (unsigned i = 0; i < 18; ++i) {
      cipher.ProcessBuffer(&ours[i * payload], payload);
    }
  });
  print("Triple DES, ours (18 payloads)", mine);

#if QP_BENCH_OPENSSL
  std::vector<unsigned char> peer = stored;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  require(ctx && EVP_DecryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr) == 1, "OpenSSL init failed");
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const Stats theirs = measure(runs, [&] {
    for (unsigned i = 0; i < 18; ++i) {
      int out = 0;
      require(EVP_DecryptUpdate(ctx, &peer[i * payload], &out, &peer[i * payload], int(payload)) == 1 &&
                  std::size_t(out) == payload,
              "OpenSSL decrypt failed");
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  print("Triple DES, OpenSSL (18 payloads)", theirs);
  // Both ran the same number of passes over the same bytes.
  require(ours == peer, "ours and OpenSSL disagree");
  std::printf("ours / OpenSSL (median): %.2f\n", mine.median / theirs.median);
#else
  (void)stored;
  std::printf("OpenSSL not found: no peer\n");
#endif
  return 0;
}
