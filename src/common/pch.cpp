// Owns the precompiled header (pch.h) that the libraries reuse.
