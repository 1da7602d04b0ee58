// A page of a PDF rendered gray by pdftoppm, an independent reader.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "imaging/Programs.h"

struct RenderedPage {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // rows top first, 0 black
  unsigned char at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// Page page (1 up) of the PDF at dpi, through the file base.pgm; empty when
// pdftoppm fails.
inline RenderedPage RenderGray(const std::string& pdf, int dpi, int page, const std::string& base) {
  int status = -1;
  testprog::run({"pdftoppm", "-r", std::to_string(dpi), "-gray", "-singlefile", "-f", std::to_string(page), "-l",
                 std::to_string(page), pdf, base},
                &status);
  RenderedPage out;
  if (status != 0) return out;
  std::ifstream in(base + ".pgm", std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> out.width >> out.height >> max;
  in.get();
  out.pixels.resize(size_t(out.width) * size_t(out.height));
  in.read(reinterpret_cast<char*>(out.pixels.data()), std::streamsize(out.pixels.size()));
  return out;
}
