// DES and three-key Triple DES (FIPS 46-3; keying option 1 of NIST SP 800-67)
// in electronic-codebook form: every 8-byte block on its own, no chaining, no
// initialisation vector, no padding. The room containers keep their impulse
// responses enciphered this way (ZirContainer::HandleBuffer).
//
// The block function is table-driven: eight combined S-box and P tables, round
// keys cut into six-bit groups, and the initial and final permutations as
// swap-and-mask steps, so that a round costs eight table lookups.
//
// Threading: the tables are constant; a DES or TripleDES object is used by one
// thread at a time. Nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class DES {
public:
  // Leaves the key schedule unset (all zero).
  DES();
  // Same as InitDES(key, decrypt).
  DES(const char* key, char decrypt);

  // Builds the key schedule from the 8 bytes at key. decrypt == 1 stores the
  // round keys for deciphering, any other value for enciphering. The parity
  // bit of every key byte (its lowest bit) is ignored.
  void InitDES(const char* key, char decrypt);

  // Enciphers or deciphers (as the schedule was built) the 8 bytes at in into
  // out; in and out may be the same buffer.
  void ProcessBlock(const char* in, char* out) const;

  // Key parity: true when c has an odd number of set bits; true when all 8
  // bytes of block have; CorrectKeyParityBlock flips the lowest bit of every
  // byte whose parity is even.
  static bool CheckParityByte(char c);
  static bool CheckKeyParityBlock(const char* block);
  static void CorrectKeyParityBlock(char* block);

  // The round keys as the block function takes them: 16 rounds, two words
  // each (groups 1, 3, 5, 7 and groups 2, 4, 6, 8 in bits 24-29, 16-21, 8-13
  // and 0-5), in the order the rounds use them.
  const std::uint32_t* roundKeys() const { return _keys.data(); }

  // Entry v of table k: S-box k's output for the six-bit input v (row from the
  // outer two bits, column from the inner four), put through P and rotated
  // left by one bit, as the rotated halves of the block function need.
  static const std::array<std::uint32_t, 64> m_SP1, m_SP2, m_SP3, m_SP4, m_SP5, m_SP6, m_SP7, m_SP8;
  static const std::array<unsigned char, 56> m_pc1;     // permuted choice 1, zero-based key bits
  static const std::array<unsigned char, 48> m_pc2;     // permuted choice 2, zero-based
  static const std::array<unsigned char, 16> m_totrot;  // cumulative left rotations per round
  static const std::array<std::uint32_t, 8> m_bytebit;  // 0x80 ... 0x01
  static const std::array<std::uint32_t, 24> m_bigbyte; // 0x800000 ... 0x1

private:
  std::array<std::uint32_t, 32> _keys; // round keys, in the order they are applied
};

class TripleDES {
public:
  // key points to 24 bytes: K1 = bytes 0-7, K2 = 8-15, K3 = 16-23.
  // Enciphering is C = E_K3(D_K2(E_K1(P))), deciphering P = D_K1(E_K2(D_K3(C))).
  TripleDES(const char* key, bool decrypt);
  ~TripleDES() = default;

  // One 8-byte block; in and out may be the same buffer.
  void ProcessBlock(const char* in, char* out) const;

  // Every whole 8-byte block of data in place (ECB); the last size mod 8 bytes
  // stay as they are. Same result as ProcessBlock on each block, faster: the
  // permutations between the three stages cancel and several blocks are
  // interleaved.
  void ProcessBuffer(unsigned char* data, std::size_t size) const;

private:
  DES _first;    // K1, direction of the whole
  DES _second;   // K2, the opposite direction
  DES _third;    // K3, direction of the whole
  bool _decrypt; // true: deciphers
};
