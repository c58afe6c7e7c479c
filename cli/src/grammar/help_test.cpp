// (help goldens follow)
