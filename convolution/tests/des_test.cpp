/*
 * Tests a DES block cipher and a Triple DES wrapper against known-answer vectors and against each
 * other. Small helpers turn hex text into 8-byte blocks or byte vectors, and view them as the char
 * pointers the cipher API takes. Single DES is checked in both directions, in place, with a
 * decrypt flag other than 1, and through its parity helpers. Triple DES is checked on a known
 * answer, on three equal subkeys matching single DES, on ignored low key bits, and on its bulk
 * buffer path matching block-by-block processing, including the untouched tail.
 */
#include "des.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace des_test {

using Block = std::array<unsigned char, 8>;

// Reads exactly 16 hex digits, two per byte, first pair into b[0]: "133457799BBCDFF1" gives b[0] =
// 0x13 and b[7] = 0xF1. The string must hold at least 16 characters, and std::stoul throws on a
// pair with no hex digit.
Block hexBlock(const char* hex) {
  Block b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return b;
}

std::vector<unsigned char> hexBytes(const std::string& hex) {
  std::vector<unsigned char> out;
  // The bound i + 1 < size drops an odd trailing digit, so "ABC" yields the single byte 0xAB.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// These views let unsigned-char blocks be passed to the cipher while the tests still compare whole
// std::array values with ==.
const char* asChars(const Block& b) { return reinterpret_cast<const char*>(b.data()); }
char* asChars(Block& b) { return reinterpret_cast<char*>(b.data()); }

// Key, plaintext and expected ciphertext, each as 16 hex digits for one 8-byte block.
struct KnownAnswer {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS 81 and NIST SP 800-17 known answers (the worked example, the ECB
// sample, variable plaintext and key, permutation and S-box tests).
const KnownAnswer kDesVectors[] = {
  {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
  {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
  {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
  {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
  {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
  {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
  {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
  {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
  {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
  {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
  {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
  {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
};

// Encrypts with a temporary DES built with flag 0. Decrypts with a default-constructed DES keyed
// afterwards by InitDES with flag 1, so both ways of keying are covered. Then encrypts again with
// one buffer as both input and output, which checks that aliased pointers give the same result.
TEST(Des, KnownAnswersBothDirections) {
  for (const auto& v : kDesVectors) {
    SCOPED_TRACE(v.key);
    const Block key = hexBlock(v.key);
    const Block plain = hexBlock(v.plain);
    const Block cipher = hexBlock(v.cipher);
    Block out{};
    DES(asChars(key), 0).ProcessBlock(asChars(plain), asChars(out));
    EXPECT_EQ(out, cipher);
    DES decrypt;
    decrypt.InitDES(asChars(key), 1);
    decrypt.ProcessBlock(asChars(cipher), asChars(out));
    EXPECT_EQ(out, plain);
    // In place.
    Block inPlace = plain;
    DES(asChars(key), 0).ProcessBlock(asChars(inPlace), asChars(inPlace));
    EXPECT_EQ(inPlace, cipher);
  }
}

// Flag 2 gives the first vector's ciphertext, so only the value 1 selects decryption.
TEST(Des, DecryptFlagOtherThanOneEnciphers) {
  const Block key = hexBlock("133457799BBCDFF1");
  const Block plain = hexBlock("0123456789ABCDEF");
  Block out{};
  DES(asChars(key), 2).ProcessBlock(asChars(plain), asChars(out));
  EXPECT_EQ(out, hexBlock("85E813540F0AB405"));
}

// A byte passes when it has an odd number of set bits: 0x01 and 0xFE (seven bits) pass, 0x00 and
// 0x03 fail. Correction flips the low bit of each even-weight byte, so 00 01 02 03 04 05 06 07
// becomes 01 01 02 02 04 04 07 07.
TEST(Des, ParityHelpers) {
  EXPECT_TRUE(DES::CheckParityByte(0x01));
  EXPECT_FALSE(DES::CheckParityByte(0x00));
  EXPECT_FALSE(DES::CheckParityByte(0x03));
  EXPECT_TRUE(DES::CheckParityByte(static_cast<char>(0xFE)));
  Block key = hexBlock("0101010101010101");
  EXPECT_TRUE(DES::CheckKeyParityBlock(asChars(key)));
  key = hexBlock("0001020304050607");
  EXPECT_FALSE(DES::CheckKeyParityBlock(asChars(key)));
  DES::CorrectKeyParityBlock(asChars(key));
  EXPECT_EQ(key, hexBlock("0101020204040707"));
  EXPECT_TRUE(DES::CheckKeyParityBlock(asChars(key)));
}

// NIST SP 800-67 three-key example.
TEST(TripleDes, KnownAnswer) {
  // 24 key bytes, read by TripleDES as three 8-byte keys in a row, as the equal-keys test below
  // builds them.
  const auto key = hexBytes("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  const std::string text = "The qufck brown fox jump";
  const auto cipher = hexBytes("A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900");
  std::vector<unsigned char> data(text.begin(), text.end());
  const TripleDES enc(reinterpret_cast<const char*>(key.data()), false);
  // Each of the three 8-byte blocks of the 24-character text is encrypted in place on its own.
  for (int i = 0; i < 3; ++i) {
    enc.ProcessBlock(reinterpret_cast<char*>(data.data()) + 8 * i, reinterpret_cast<char*>(data.data()) + 8 * i);
  }
  EXPECT_EQ(data, cipher);
  const TripleDES dec(reinterpret_cast<const char*>(key.data()), true);
  // One ProcessBuffer call over all 24 bytes undoes the three single-block encryptions.
  dec.ProcessBuffer(data.data(), data.size());
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

// The 8-byte key is repeated three times. With equal subkeys, the result equals one DES encryption
// under that key, which is the first known answer.
TEST(TripleDes, EqualKeysReduceToSingleDes) {
  const Block k = hexBlock("133457799BBCDFF1");
  std::array<char, 24> key{};
  for (int i = 0; i < 24; ++i) {
    key[i] = static_cast<char>(k[i % 8]);
  }
  Block block = hexBlock("0123456789ABCDEF");
  TripleDES(key.data(), false).ProcessBlock(asChars(block), asChars(block));
  EXPECT_EQ(block, hexBlock("85E813540F0AB405"));
}

// Flipping bit 0 of any one of the 24 key bytes must leave the ciphertext unchanged. The fixed
// seed keeps the random key and block the same on every run.
TEST(TripleDes, ParityBitsOfTheKeyDoNotMatter) {
  std::mt19937 rng(7);
  std::array<char, 24> key{};
  for (auto& c : key) {
    c = static_cast<char>(rng());
  }
  Block plain{};
  for (auto& b : plain) {
    b = static_cast<unsigned char>(rng());
  }
  Block reference{};
  TripleDES(key.data(), false).ProcessBlock(asChars(plain), asChars(reference));
  for (int i = 0; i < 24; ++i) {
    auto flipped = key;
    flipped[i] = static_cast<char>(flipped[i] ^ 1);
    Block out{};
    TripleDES(flipped.data(), false).ProcessBlock(asChars(plain), asChars(out));
    EXPECT_EQ(out, reference) << "key byte " << i;
  }
}

// The bulk path (wide and interleaved) against one block at a time, for
// lengths around every grouping boundary; the tail below 8 bytes stays.
TEST(TripleDes, BufferMatchesBlockByBlockAndKeepsTail) {
  std::mt19937 rng(11);
  std::array<char, 24> key{};
  for (auto& c : key) {
    c = static_cast<char>(rng());
  }
  // Both directions are run, and each bulk result is inverted at the end with the opposite
  // direction.
  for (const bool decrypt : {false, true}) {
    const TripleDES cipher(key.data(), decrypt);
    // The sizes fall just below, on and just above multiples of 8, 32, 128 and 256, plus 0 and
    // larger odd totals.
    for (std::size_t size : {0, 1, 7, 8, 9, 31, 32, 33, 127, 128, 129, 135, 136, 255, 256, 263, 1000, 4099}) {
      SCOPED_TRACE(size);
      std::vector<unsigned char> bulk(size);
      for (auto& b : bulk) {
        b = static_cast<unsigned char>(rng());
      }
      std::vector<unsigned char> single = bulk;
      const std::vector<unsigned char> original = bulk;
      cipher.ProcessBuffer(bulk.data(), bulk.size());
      // The reference encrypts only whole 8-byte blocks and leaves any remainder as it was.
      for (std::size_t i = 0; i + 8 <= size; i += 8) {
        cipher.ProcessBlock(reinterpret_cast<char*>(single.data() + i), reinterpret_cast<char*>(single.data() + i));
      }
      EXPECT_EQ(bulk, single);
      // size / 8 * 8 is the first tail byte: for 263 the tail is bytes 256 to 262, which must keep
      // their original values.
      for (std::size_t i = size / 8 * 8; i < size; ++i) {
        EXPECT_EQ(bulk[i], original[i]);
      }
      // The opposite direction over the same bytes must restore the original, tail included.
      const TripleDES inverse(key.data(), !decrypt);
      inverse.ProcessBuffer(bulk.data(), bulk.size());
      EXPECT_EQ(bulk, original);
    }
  }
}

} // namespace des_test
