// Owns the precompiled header (pch.h) that the test executables and helpers reuse.
