# Qpid Proton C++ ships neither a pkg-config nor a CMake file: one imported target for the tree.
find_path(PROTON_INCLUDE_DIR proton/container.hpp REQUIRED)
find_library(PROTON_CPP_LIB qpid-proton-cpp REQUIRED)
add_library(hx::proton_cpp INTERFACE IMPORTED GLOBAL)
target_include_directories(hx::proton_cpp INTERFACE ${PROTON_INCLUDE_DIR})
target_link_libraries(hx::proton_cpp INTERFACE ${PROTON_CPP_LIB})
