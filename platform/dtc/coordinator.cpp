// The transaction coordinator stand-in is not built yet.
