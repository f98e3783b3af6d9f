// Routing matrix of the multichannel convolution: [input][IR] holds the output
// into which input (*) IR is summed, or -1.
#pragma once

#include <cstdint>
#include <string>

namespace SCONVOLUTION {

inline constexpr int kMaxChannels = 64;   // matrix dimension
inline constexpr int kMaxConfigured = 63; // largest count set() accepts

struct RoutingMatrix {
  int32_t cell[kMaxChannels][kMaxChannels]; // [input][IR] -> output or -1

  void fill(int32_t value) {
    for (auto& row : cell)
      for (auto& c : row)
        c = value;
  }
};

// Generates a matrix of type 0..5 (any other type leaves every cell -1).
// Type 4, the effect units' layout: IR o * inputs + i convolves input i into
// output o. Counts below 1 give an empty matrix.
void Multiconv_setupMatrix(RoutingMatrix& matrix, int type, int inputs, int outputs, int irs);

// "<matrix>" + one <node in="i" out="o" ir="k" /> per routed cell + "</matrix>".
std::string MultiConvGetMatrixXml(const RoutingMatrix& matrix);
std::string MultiConvGetMatrixXmlFromParameters(int type, int inputs, int outputs, int irs);

} // namespace SCONVOLUTION
