# app_extra.cpp is part of shell_core: the core app plugin is made of it and app_info.
