#pragma once

// The program's own OpenEXR attribute type "blob": a byte vector stored as a 4-byte little-endian count
// followed by the bytes. It carries the Exif block of OpenEXR files.

#include <vector>

#include <OpenEXR/ImfAttribute.h>

using ExrBlob = std::vector<unsigned char>;
using ExrBlobAttribute = Imf::TypedAttribute<ExrBlob>;

template <> const char* Imf::TypedAttribute<ExrBlob>::staticTypeName();
template <> void Imf::TypedAttribute<ExrBlob>::writeValueTo(Imf::OStream& os, int version) const;
template <> void Imf::TypedAttribute<ExrBlob>::readValueFrom(Imf::IStream& is, int size, int version);
template <> void Imf::TypedAttribute<ExrBlob>::copyValueFrom(const Imf::Attribute& other);

// Registers the type with OpenEXR once per process (safe to call from any thread).
void registerBlobAttribute();
// "openexr error: " and the message on the standard error stream.
void printExrError(const char* message);
