# Changes the page's inline script by one character, keeping what it does.
file(READ ${PAGE} page)
string(REGEX REPLACE "(<script[^>]*>)" "\\1;" page "${page}")
file(WRITE ${PAGE} "${page}")
