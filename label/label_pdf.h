#pragma once

#include <string>
#include <string_view>

#include "label/element_string.h"

namespace pelmo::label {

/// What one unit's label shows.
struct LabelContent {
  UdiFields fields;    ///< the UDI: in the code, and in human-readable form beside it
  std::string model;   ///< in small text
  std::string chipId;  ///< in small text
  int lane = 0;        ///< the lane that burned the unit, in large type at the right; 0: none
};

/// A label's size in millimetres.
struct LabelSize {
  double widthMm = 30;
  double heightMm = 15;
};

/// The smallest module of the code a label may carry; smaller ones do not scan reliably.
inline constexpr double kMinModuleMm = 0.25;

/// A label as a one-page PDF, or why none could be made.
struct PdfResult {
  std::string pdf;
  std::string error;
  double moduleMm = 0;  ///< the code's module size on the page
  [[nodiscard]] bool ok() const { return error.empty(); }
};

/// The creator every label PDF names in its document information.
inline constexpr const char* kLabelPdfCreator = "pelmo-station UDI label";

/// True for a whole PDF that names kLabelPdfCreator as its creator: a label file written by
/// RenderLabelPdf, which a new label of the same unit may replace.
[[nodiscard]] bool IsLabelPdf(std::string_view bytes);

/// Lays the label out on one page of `size`: the GS1 DataMatrix on the left with its quiet zone,
/// the element string in human-readable form on the right, one AI a line, then the model and the
/// chip ID in smaller text; with a lane, its number in large type at the right edge, so that
/// labels printed in the order units finish go onto the right units. A page too small for modules
/// of kMinModuleMm is an error.
[[nodiscard]] PdfResult RenderLabelPdf(const LabelContent& content, const LabelSize& size);

}  // namespace pelmo::label
