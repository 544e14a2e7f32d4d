# The hardening Debian builds its own packages with (what dpkg-buildflags gives), for every
# target and in every build, the sanitizer build included: a fault that the checks catch then
# shows in the tests, not first in the package.

# A canary in each function with a local array or a local whose address is taken.
add_compile_options(-fstack-protector-strong)

# The C library's checked string, memory and I/O calls. They work from what the optimiser
# knows about object sizes, so a build without optimisation gets nothing from them. Undefined
# first: a level already set by the compiler or by CXXFLAGS from outside would otherwise be
# redefined, which is a warning, and warnings are errors here.
add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>"
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")

# Relocations resolved when a program starts, so that the loader can leave the whole
# relocation table read-only. A link option, but a build flag all the same: it belongs with the
# flags above, not with what the install copies where.
add_link_options(LINKER:-z,relro,-z,now)
