# The flags every target of the project builds with.
add_library(ondrel_flags INTERFACE)
target_compile_features(ondrel_flags INTERFACE cxx_std_20)
target_compile_options(ondrel_flags INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(ondrel_flags INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_URL_CAST_FROM_STRING
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_KEYWORDS)
if(ONDREL_SANITIZE)
  target_compile_options(ondrel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(ondrel_flags INTERFACE -fsanitize=address,undefined)
endif()
