#pragma once

namespace pelmo::station {

// The station's own files in its folder. Downloaded products sit beside them as
// "<product>.hex"; a product named like one of these is refused at login.

/// The ID template, copied into the ID image with its marker line replaced.
inline constexpr const char* kIdTemplateName = "foo.hex";
/// The ID image written for each burn.
inline constexpr const char* kIdImageName = "dst_foo.hex";
/// The fitting-parameter template.
inline constexpr const char* kParameterTemplateName = "q58_parameters.hex";
/// The fitting-parameter image written by the import.
inline constexpr const char* kParameterImageName = "dst_q58_parameters.hex";
/// The batch file that runs the line's flash loader.
inline constexpr const char* kBatchFileName = "pelmo.sh";
/// The folder of the loader logs.
inline constexpr const char* kLogFolder = "logs/";
/// The folder of the lanes' own files: lane N (N >= 2) writes under "lanes/N/".
inline constexpr const char* kLaneFolder = "lanes/";
/// The settings file.
inline constexpr const char* kSettingsFileName = "pelmo.toml";
/// The extension of product and image files.
inline constexpr const char* kHexExtension = ".hex";

}  // namespace pelmo::station
