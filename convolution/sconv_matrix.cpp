/*
 * Builds the routing matrix for one of six preset layouts and writes it as XML; the last function
 * chains the two on a scratch matrix.
 */
#include "sconv_matrix.h"

namespace SCONVOLUTION {

void Multiconv_setupMatrix(RoutingMatrix& m, int type, int inputs, int outputs, int irs) {
  // Every cell starts unrouted, so each type writes only the cells it routes, and the early return
  // leaves an empty matrix; the guard also keeps cases 3 and 4 from dividing by zero.
  m.fill(-1);
  if (inputs < 1 || outputs < 1 || irs < 1)
    return;
  switch (type) {
  case 0:
    m.cell[0][0] = 0;
    break;
  case 1:
    for (int k = 0; k < kMaxChannels; ++k)
      m.cell[0][k] = k < outputs ? k : -1;
    break;
  case 2:
    for (int i = 0; i < kMaxChannels; ++i)
      m.cell[i][i < irs ? i : 0] = i < outputs ? i : -1;
    break;
  case 3:
    for (int k = 0; k < irs && k < kMaxChannels; ++k)
      m.cell[(k / outputs) % inputs][k] = k % outputs;
    break;
  case 4:
    for (int k = 0; k < irs && k < kMaxChannels; ++k) {
      const int o = k / inputs;
      // Example with inputs 2: IR 3 takes input 1 into output 1, and an output past the count
      // falls back to 0.
      m.cell[k % inputs][k] = o < outputs ? o : 0;
    }
    break;
  case 5:
    for (int i = 0; i < inputs && i < kMaxChannels; ++i)
      for (int k = 0; k < irs && k < kMaxChannels; ++k)
        m.cell[i][k] = i * irs + k;
    break;
  default:
    break;
  }
  // Clears any cell whose input or IR lies beyond the counts, such as the rows case 2 fills up to
  // kMaxChannels.
  for (int i = 0; i < kMaxChannels; ++i)
    for (int k = 0; k < kMaxChannels; ++k)
      if (i >= inputs || k >= irs)
        m.cell[i][k] = -1;
}

std::string MultiConvGetMatrixXml(const RoutingMatrix& m) {
  std::string s = "<matrix>";
  for (int i = 0; i < kMaxChannels; ++i)
    for (int k = 0; k < kMaxChannels; ++k)
      if (m.cell[i][k] >= 0)
        s += "<node in=\"" + std::to_string(i) + "\" out=\"" + std::to_string(m.cell[i][k]) + "\" ir=\"" +
             std::to_string(k) + "\" />";
  s += "</matrix>";
  return s;
}

std::string MultiConvGetMatrixXmlFromParameters(int type, int inputs, int outputs, int irs) {
  // Needs no initialisation here, since Multiconv_setupMatrix fills every cell first.
  RoutingMatrix m;
  Multiconv_setupMatrix(m, type, inputs, outputs, irs);
  return MultiConvGetMatrixXml(m);
}

} // namespace SCONVOLUTION
