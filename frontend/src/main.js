// The main page's module. The app shell mounts the library or the reader into #app.
