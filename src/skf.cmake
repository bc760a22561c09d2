# The checks a token library passes before either loader maps it.
# The SKF binding: loads a GM/T 0016 vendor library at run time and drives it.
list(APPEND TOKENS_SOURCES CSKFProvider.cpp LibraryGuard.cpp)
