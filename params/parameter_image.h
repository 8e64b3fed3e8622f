#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace pelmo::params {

/// Number of parameter blocks ("mem0:" ... "mem5:") in a parameter file.
inline constexpr std::size_t kParameterBlockCount = 6;

/// The parameter text read apart: each block's text and whether it held 100 numbers, and the
/// records of the well-formed ones.
struct ParameterBlocks {
  std::array<std::string, kParameterBlockCount> texts;  ///< text of each block (empty when missing)
  std::array<bool, kParameterBlockCount> malformed{};   ///< the block is missing or not 100 numbers
  std::vector<std::string> records;                     ///< data records of the well-formed blocks
  [[nodiscard]] bool anyMalformed() const;
};

/// Reads the "mem0:" ... "mem5:" blocks out of the parameter text. Pure: no files.
[[nodiscard]] ParameterBlocks ParseParameterText(const std::string& parameterText);

/// The image text: each template line, replaced by the record with the same key (colon, count,
/// address) where there is one, followed by CR LF.
[[nodiscard]] std::string ParameterImageText(const std::vector<std::string>& templateLines,
                                             const std::vector<std::string>& records);

/// What became of the image.
enum class ImageStatus {
  Written,            ///< the image holds every block
  Malformed,          ///< a block was malformed: no image written, an earlier one removed
  TemplateNotOpened,  ///< the template could not be read; nothing written
  ImageNotWritten,    ///< the image could not be written (or an earlier one not removed)
};

/// The end of building a parameter image.
struct ImportResult {
  ParameterBlocks blocks;
  ImageStatus status = ImageStatus::TemplateNotOpened;
  std::string failedPath;  ///< the file that could not be opened or written
  bool earlierRemoved = false;  ///< Malformed: an earlier image was there and is gone
};

/// Builds the fitting-parameter image `imagePath` from the template and the parameter text.
/// A malformed block writes nothing and removes an earlier image, so that placeholder blocks
/// or another file's parameters can never be flashed.
[[nodiscard]] ImportResult BuildParameterImage(const std::string& templatePath, const std::string& imagePath,
                                               const std::string& parameterText);

/// Reads a parameter file as the import does: its lines, ends removed, joined with nothing
/// between. Nothing when it cannot be opened.
[[nodiscard]] std::optional<std::string> ReadParameterFile(const std::string& path);

}  // namespace pelmo::params
