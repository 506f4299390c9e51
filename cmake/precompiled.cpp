// The translation unit the shared precompiled headers are built with; it has no code of its own.
