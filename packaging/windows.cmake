# The Windows zip: veltr.exe, the README's part for Windows and the package description sample.
