// What an update changes: its notes in the person's language, internal changes only counted.
import { html } from './lib.js';
import { t, ui } from './store.js';

/** A note as the person reads it. */
export function noteText(note) {
  if (!note) return '';
  const hasFrom = note.from != null && note.from !== '';
  const hasTo = note.to != null && note.to !== '';
  if (hasTo && !hasFrom) return t('notes.added', { name: note.title || '', version: note.to });
  if (hasFrom && !hasTo) return t('notes.removed', { name: note.title || '', version: note.from });
  if (hasFrom && hasTo) return `${note.title || ''} ${note.from} → ${note.to}`;
  const lines = note.note && typeof note.note === 'object' ? note.note : {};
  return lines[ui.lang.value] || lines.en || note.title || '';
}

/** Whether the person is told about a note. */
export function listed(note) {
  if (!note) return false;
  if ((note.from != null && note.from !== '') || (note.to != null && note.to !== '')) return true;
  return Boolean(note.note && typeof note.note === 'object' && Object.values(note.note).some((l) => l));
}

/** The release part of a version with its build. */
export function buildLabel(version, build) {
  const release = String(version || '').split(/[-+]/u)[0];
  return build ? t('version.build', { release, build: String(build) }) : t('version.release', { release });
}

/** "What changes": the first three listed notes, the rest folded, internal ones counted. A caller
 * with lines of its own (`line`, one text per entry) has every entry listed and worded by it. */
export function WhatChanges({ notes, k, line }) {
  if (!Array.isArray(notes)) return null;
  const shown = line ? notes : notes.filter(listed);
  const internal = notes.length - shown.length;
  const item = (n) => html`<li>${line ? line(n) : noteText(n)}</li>`;
  return html`<div class="what-changes" data-notes=${k}><h4>${t('notes.title')}</h4>${shown.length === 0
    ? html`<p>${t('notes.internal')}</p>`
    : html`<ul>${shown.slice(0, 3).map(item)}</ul>${shown.length > 3
      ? html`<details><summary>${t('notes.all', { n: shown.length })}</summary><ul>${shown.slice(3).map(item)}</ul></details>` : null}
      ${internal > 0 ? html`<p class="note">${t('whatsnew.internal', { n: internal })}</p>` : null}`}</div>`;
}
