// The one source of a precompiled-header owner (cmake/pch.cmake): the header
// is compiled once for the owner and reused by every target of its kind.
