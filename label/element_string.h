#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmo::label {

/// The GS1 check digit of the digits before it (GTIN-8/12/13/14, SSCC ...): weights 3 and 1
/// from the right, 10 minus the sum's last digit. Nothing for an empty text or a non-digit.
[[nodiscard]] std::optional<int> Gs1CheckDigit(std::string_view digitsWithoutCheck);

/// Why a GTIN-14 is not one; empty when it is: 14 digits whose last is their check digit.
[[nodiscard]] std::string GtinError(std::string_view gtin);

/// Why a text cannot be a serial (AI 21) or lot (AI 10); empty when it can: 1 to 20 characters
/// of GS1's character set 82 (letters, digits and !"%&'()*+,-./:;<=>?_).
[[nodiscard]] std::string FieldError(std::string_view text);

/// What a unit's UDI carries.
struct UdiFields {
  std::string gtin;    ///< AI 01: GTIN-14
  std::string date;    ///< AI 11: production date YYMMDD
  std::string serial;  ///< AI 21
  std::string lot;     ///< AI 10
};

/// Why the fields cannot form an element string; empty when they can.
[[nodiscard]] std::string UdiError(const UdiFields& fields);

/// The element string in human-readable form, AIs in brackets and one blank between them:
/// "(01)09506000134352 (11)261217 (21)100042 (10)L2026A". The record keeps this form.
[[nodiscard]] std::string HumanReadable(const UdiFields& fields);

/// The element string as a symbol encodes it: FNC1 first, then the AIs with their data, an
/// FNC1 after each variable-length field that another one follows (the serial before the lot).
/// FNC1 is written as the GS character (0x1D), as a scanner transmits it.
[[nodiscard]] std::string Transmitted(const UdiFields& fields);

/// The element string in the bracketed form that the barcode library reads in GS1 mode:
/// "[01]09506000134352[11]261217[21]100042[10]L2026A".
[[nodiscard]] std::string Bracketed(const UdiFields& fields);

/// Reads a human-readable element string of the four AIs back into its fields (a reprint prints
/// what the record keeps); nothing when the text is not one.
[[nodiscard]] std::optional<UdiFields> ParseHumanReadable(std::string_view text);

}  // namespace pelmo::label
