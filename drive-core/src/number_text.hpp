#pragma once
// Numbers as the program writes them into files and onto the wire: the one
// home of floating-point formatting for everything a peer reads (DXF
// drawings, JSON records and their change markers).
//
// The process locale never enters: the desktop toolkit sets it from the
// user's environment at start-up, and a German or Italian locale would turn
// "100.5" into "100,5", which no DXF or JSON reader accepts. Everything here
// is built on std::to_chars, which ignores the locale (printf and iostreams
// do not). Pure functions; thread-safe.

#include <string>

namespace drive_core {

// Fixed notation with exactly `decimals` digits after the point, rounded to
// nearest from the exact binary value with ties to even; negative values
// (negative zero included) keep their "-"; no exponent, no grouping, no "+".
std::string format_fixed(double value, int decimals);

// Appends a finite double as a JSON number: the shortest digits that read
// back as the same double, laid out as the JSON writer of the job records
// lays them out. A decimal point is placed within the digits while it falls
// after at most 15 of them ("3050.0", "123456789012.5") and below the point
// down to three leading zeros ("0.0001"); whole numbers end in ".0". Smaller
// and larger magnitudes take an exponent of at least two digits with its
// sign ("1e+15", "2.5e-07"). A caller never passes NaN or an infinity.
void append_json_number(std::string& out, double value);

}  // namespace drive_core
