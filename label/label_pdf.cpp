/*
 * Draws a unit's label as a PDF held in memory and recognises such a file later. The fields are
 * checked, the barcode library turns their bracketed form into rectangles measured in modules, and
 * cairo draws these with the lane number and the text, handing the PDF's bytes to Append, which
 * collects them in the result. The size of a module is settled before any drawing, since the
 * code's place, the lane number and the room for text follow from it. A failure at any of these
 * steps comes back as the result's error text.
 */
#include "label/label_pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <zint.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace pelmo::label {
namespace {

// A PDF point is 1/72 inch and an inch 25.4 mm, so a 30 mm label is about 85.04 points wide.
constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double kMarginMm = 1.0;

struct ZintDeleter {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};
// Two overloads let one deleter serve both the context and the surface.
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

/// The dark modules of a symbol, in modules from its top left corner.
struct Symbol {
  int columns = 0;
  int rows = 0;
  struct Rect {
    double x, y, w, h;
  };
  std::vector<Rect> dark;
  std::string error;
};

// Returns either the modules or a non-empty error; the caller must look at the error before it
// uses columns and rows, which stay 0 on failure.
Symbol EncodeDataMatrix(const UdiFields& fields) {
  Symbol out;
  const std::unique_ptr<zint_symbol, ZintDeleter> symbol(ZBarcode_Create());
  if (!symbol) {
    out.error = "the barcode library has no memory";
    return out;
  }
  symbol->symbology = BARCODE_DATAMATRIX;
  // GS1 mode: FNC1 first and after each variable-length field that is followed by another.
  symbol->input_mode = GS1_MODE;
  // Keeps the automatic size choice to square symbols, so the layout does not meet a long, flat
  // code.
  symbol->option_3 = DM_SQUARE;
  symbol->show_hrt = 0;
  symbol->whitespace_width = 0;
  symbol->whitespace_height = 0;
  symbol->border_width = 0;
  symbol->scale = 1;
  const std::string data = Bracketed(fields);
  int rc = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // Codes below ZINT_ERROR are warnings, and the symbol is still usable then; only from ZINT_ERROR
  // on is there nothing to draw.
  if (rc < ZINT_ERROR) rc = ZBarcode_Buffer_Vector(symbol.get(), 0);
  if (rc >= ZINT_ERROR || !symbol->vector || symbol->width <= 0) {
    out.error = std::string("the code cannot be made: ") + symbol->errtxt;
    return out;
  }
  out.columns = symbol->width;
  out.rows = symbol->rows;
  // Dividing by this makes the rectangles independent of the library's scale: with a vector 40
  // wide for 20 modules the unit is 2, and a rectangle at x = 6 starts at module 3.
  const double unit = static_cast<double>(symbol->vector->width) / symbol->width;  // vector units per module
  for (const zint_vector_rect* r = symbol->vector->rectangles; r; r = r->next) {
    out.dark.push_back({r->x / unit, r->y / unit, r->width / unit, r->height / unit});
  }
  return out;
}

// Cairo calls this with the document piece by piece and in order; the closure is the string that
// grows.
cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string Mm(double mm) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", mm);
  return text;
}

}  // namespace

PdfResult RenderLabelPdf(const LabelContent& content, const LabelSize& size) {
  PdfResult result;
  if (auto error = UdiError(content.fields); !error.empty()) {
    result.error = error;
    return result;
  }
  const Symbol symbol = EncodeDataMatrix(content.fields);
  if (!symbol.error.empty()) {
    result.error = symbol.error;
    return result;
  }
  // The code takes the label's height (at most half its width), a quiet zone of the margin around it.
  const double side = std::min(size.heightMm - 2 * kMarginMm, size.widthMm / 2 - kMarginMm);
  // The longer side decides, so the whole code fits. On 30 x 15 mm the side is min(13, 14) = 13
  // mm, and a code of 20 modules gets 0.65 mm each.
  const double module = side / std::max(symbol.columns, symbol.rows);
  result.moduleMm = module;
  // Written as a negation so that a NaN, for which each comparison is false, is refused as well.
  if (!(module >= kMinModuleMm)) {
    result.error = "a label of " + Mm(size.widthMm) + " x " + Mm(size.heightMm) + " mm leaves " + Mm(std::max(module, 0.0)) +
                   " mm per module of its code; at least " + Mm(kMinModuleMm) + " mm are needed";
    return result;
  }

  // The surface keeps a pointer to result.pdf, so the string must stay where it is until the
  // surface is finished below.
  const std::unique_ptr<cairo_surface_t, CairoDeleter> surface(cairo_pdf_surface_create_for_stream(
      &Append, &result.pdf, size.widthMm * kPointsPerMm, size.heightMm * kPointsPerMm));
  // The title names the unit; print queues that write files (cups-pdf) take their names from it.
  const std::string title = "label-" + content.fields.serial;
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
  // How a label file this station wrote is known again (IsLabelPdf).
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, kLabelPdfCreator);
  const std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
  cairo_scale(cr.get(), kPointsPerMm, kPointsPerMm);  // from here on in millimetres
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  cairo_set_source_rgb(cr.get(), 0, 0, 0);

  // Centres the code in height: 20 modules of 0.65 mm take 13 of 15 mm, which leaves 1 mm above
  // and below.
  const double codeTop = (size.heightMm - symbol.rows * module) / 2;
  for (const Symbol::Rect& r : symbol.dark) {
    cairo_rectangle(cr.get(), kMarginMm + r.x * module, codeTop + r.y * module, r.w * module, r.h * module);
  }
  cairo_fill(cr.get());

  // The lane's number: bold, half the label's height, at the right edge.
  double laneWidth = 0;
  if (content.lane > 0) {
    const std::string lane = std::to_string(content.lane);
    cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    // Measured at size 1 first, the digits' height gives the factor by which the font must grow to
    // be as tall as wanted.
    cairo_set_font_size(cr.get(), 1.0);
    cairo_text_extents_t unit;
    cairo_text_extents(cr.get(), lane.c_str(), &unit);
    const double tall = (size.heightMm - 2 * kMarginMm) / 2;
    const double font = unit.height > 0 ? tall / unit.height : tall;
    cairo_set_font_size(cr.get(), font);
    cairo_text_extents_t e;
    cairo_text_extents(cr.get(), lane.c_str(), &e);
    laneWidth = e.x_advance + kMarginMm;
    // The bearing of digits is negative, as their top lies above the baseline; subtracting it puts
    // that top on the margin.
    cairo_move_to(cr.get(), size.widthMm - kMarginMm - e.x_advance, kMarginMm - e.y_bearing);
    cairo_show_text(cr.get(), lane.c_str());
  }

  // Text: the four AIs, then model and chip ID smaller, fitted to what the code leaves.
  const double left = 2 * kMarginMm + symbol.columns * module;
  const double width = size.widthMm - left - kMarginMm - laneWidth;
  const std::vector<std::string> udi = {"(01)" + content.fields.gtin, "(11)" + content.fields.date,
                                        "(21)" + content.fields.serial, "(10)" + content.fields.lot};
  const std::vector<std::string> small = {content.model, content.chipId};
  constexpr double kSmall = 0.8;
  constexpr double kLeading = 1.25;
  cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr.get(), 1.0);
  double widest = 0;
  for (const auto* lines : {&udi, &small}) {
    for (const std::string& line : *lines) {
      cairo_text_extents_t e;
      cairo_text_extents(cr.get(), line.c_str(), &e);
      // The small lines count at 0.8 of their width because they are drawn at 0.8 of the font
      // size.
      widest = std::max(widest, e.x_advance * (lines == &small ? kSmall : 1.0));
    }
  }
  const double rows = kLeading * (static_cast<double>(udi.size()) + kSmall * static_cast<double>(small.size()));
  // The tighter limit wins. Six lines need 1.25 * (4 + 0.8 * 2) = 7 font sizes, so 13 mm of height
  // allow about 1.86 mm, less if the widest line would not fit.
  const double font = std::min((size.heightMm - 2 * kMarginMm) / rows, widest > 0 ? width / widest : 0.0);
  if (width > 0 && font > 0) {
    double y = kMarginMm;
    for (const auto* lines : {&udi, &small}) {
      const double f = font * (lines == &small ? kSmall : 1.0);
      cairo_set_font_size(cr.get(), f);
      for (const std::string& line : *lines) {
        y += f * kLeading;
        // y is the bottom of the line; the baseline lies above it by the leading's extra quarter
        // and a fifth of the font size for descenders.
        cairo_move_to(cr.get(), left, y - f * (kLeading - 1.0) - 0.2 * f);
        cairo_show_text(cr.get(), line.c_str());
      }
    }
  }
  cairo_show_page(cr.get());
  // Finishing pushes the rest of the document through Append, so the status is asked only
  // afterwards.
  cairo_surface_finish(surface.get());
  if (const cairo_status_t status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) {
    result.error = std::string("the label's PDF cannot be made: ") + cairo_status_to_string(status);
    // What was written up to the error is dropped, so half a document cannot pass for a label.
    result.pdf.clear();
  }
  return result;
}

bool IsLabelPdf(std::string_view bytes) {
  if (!bytes.starts_with("%PDF-")) return false;
  // Written whole: the trailer's end mark closes the file.
  const auto end = bytes.find_last_not_of(" \r\n");
  // A file cut off while it was written lacks the end mark and does not count as a label; blanks
  // and line ends after the mark are allowed.
  if (end == std::string_view::npos || !bytes.substr(0, end + 1).ends_with("%%EOF")) return false;
  return bytes.find(std::string("/Creator (") + kLabelPdfCreator + ")") != std::string_view::npos;
}

}  // namespace pelmo::label
