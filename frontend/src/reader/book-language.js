// The language of an open book's text: that of the first of its opening pages (the visible ones,
// then pages 1 to 3) with more than 20 words whose text shows its language plainly, else that of
// all those pages' text together; kept once found. A search also tells whether one of those pages
// is a picture (a book of pictures has no text to tell its language).
import { detectLanguage, isImageOnlyPage, languageGuess } from '../shell/text.js';

const BOOK_LANGUAGE_PAGES = [1, 2, 3];
const BOOK_LANGUAGE_WORDS = 20;

export class BookLanguage {
  // The language once found, or null.
  found = null;
  #book;
  #pages;
  #search = null;

  // `pages()` gives the pages the search starts with (the visible ones).
  constructor(book, pages) {
    this.#book = book;
    this.#pages = pages;
  }

  // Promise of { language, pictures }. One search at a time: an urgent one (the user waits for
  // it) hurries the pages it still needs.
  find(urgent = false) {
    if (this.found) return Promise.resolve({ language: this.found, pictures: false });
    if (this.#search && !(urgent && !this.#search.urgent)) return this.#search.promise;
    const search = { urgent, promise: this.#searchPages(urgent) };
    this.#search = search;
    search.promise.finally(() => {
      if (this.#search === search) this.#search = null;
    });
    return search.promise;
  }

  async #searchPages(urgent) {
    const pageCount = this.#book.pageCount;
    const pages = [...this.#pages(), ...BOOK_LANGUAGE_PAGES].filter((page) => page < pageCount);
    let pictures = false;
    const texts = [];
    for (const page of pages) {
      let words = [];
      try {
        words = (await this.#book.words(page, urgent)) ?? [];
      } catch {
        // an unreadable page has no words
      }
      if (this.found) break;
      if (words.length > BOOK_LANGUAGE_WORDS) {
        const text = words.map((word) => word[4]).join(' ');
        const guess = languageGuess(text);
        if (guess.sure) {
          this.found = guess.code;
          break;
        }
        texts.push(text);
      }
      if (isImageOnlyPage(words)) pictures = true;
    }
    if (!this.found && texts.length > 0) this.found = detectLanguage(texts.join(' '));
    return { language: this.found, pictures: !this.found && pictures };
  }
}
